#!/usr/bin/python3
"""Writes the fake-AWS scenario of a large account for the scan benchmark, in
the demo's format (same keys, account 111122223333): thousands of running
and stopped EC2 instances with their EBS volumes, hundreds of load balancers
with target groups and targets, hundreds of NAT gateways with route tables,
spread over several regions. CloudWatch answers every metric read with one
match-free default (fourteen daily zero datapoints), so those reads cost the
fake endpoint no matching. Times are relative to now; the same seed gives
the same resources. About one resource in ten carries an exemption or
parking tag. With --manifest, a JSON list of the resources is written too:
id, kind, region, the tag that exempts or parks it (or null), and its parts
(an instance's volume ids, a load balancer's target group ARNs), for tests
that need to know which reads belong to which resource.

  /usr/bin/python3 bench/gen_large_scenario.py OUT.json [--instances 4000] [--load-balancers 400] ...
"""
import argparse
import copy
import datetime
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_fixtures as fx  # noqa: E402

DEFAULT_REGIONS = "us-east-1,us-west-2,eu-west-1,eu-central-1,ap-southeast-2"
STOPPED_FILTER = [{"Name": "instance-state-name", "Values": ["stopped"]}]
AVAILABLE_FILTER = [{"Name": "state", "Values": ["available"]}]
TAG_BATCH = 20  # DescribeTags takes at most 20 ARNs


def pages_of(items, size, wrap):
    """Pages of at most size items, each wrapped as a reply; one empty page
    when there are none."""
    chunks = [items[i:i + size] for i in range(0, len(items), size)] or [[]]
    return [wrap(c) for c in chunks]


def split(total, parts):
    base, extra = divmod(total, parts)
    return [base + (1 if i < extra else 0) for i in range(parts)]


def owner_tags(rng, name, now):
    tags = [{"Key": "Name", "Value": name}]
    r = rng.random()
    if r < 0.6:
        tags.append({"Key": "Owner", "Value": f"team-{rng.randrange(12)}@example.com"})
    if r > 0.95:
        tags.append({"Key": "quillmere:exempt", "Value": (now + datetime.timedelta(days=365)).strftime("%Y-%m-%d")})
    elif r > 0.90:
        tags.append({"Key": "quillmere:parked", "Value": "true"})
    tags.append({"Key": "Environment", "Value": rng.choice(["production", "staging", "dev"])})
    return tags


def skip_tag(tags):
    """The tag key that exempts or parks a resource with these tags, or None."""
    for t in tags:
        if t["Key"] in ("quillmere:exempt", "quillmere:parked"):
            return t["Key"]
    return None


def manifest_entry(rid, kind, region, tags, parts=()):
    return {"id": rid, "kind": kind, "region": region, "skip_tag": skip_tag(tags), "parts": list(parts)}


def ec2_region(rng, now, region, count, stopped_fraction, page_size, first_index, manifest):
    instances, stopped, volume_entries = [], [], []
    for k in range(count):
        index = first_index + k
        is_stopped = rng.random() < stopped_fraction
        vols = []
        for _ in range(rng.choice([1, 1, 2, 3])):
            vtype = rng.choice(fx.VOLUME_TYPES)
            vol = {"VolumeId": f"vol-{fx.hexid(rng)}", "Size": rng.choice([8, 20, 50, 100, 200, 500, 1000]),
                   "VolumeType": vtype, "State": "in-use", "AvailabilityZone": region + "a",
                   "CreateTime": fx.iso(now - datetime.timedelta(days=rng.randrange(30, 900))),
                   "Encrypted": rng.random() < 0.7}
            if vtype in ("io1", "gp3"):
                vol["Iops"] = 3000 if vtype == "gp3" else rng.choice([1000, 4000, 8000])
            vols.append(vol)
        inst = fx.instance(rng, now, region, index, "stopped" if is_stopped else "running",
                           stopped_days=rng.randrange(1, 500), volumes=[v["VolumeId"] for v in vols],
                           tags=owner_tags(rng, f"{region}-app-{index}", now))
        for v, bdm in zip(vols, inst["BlockDeviceMappings"]):
            v["Attachments"] = [{"AttachTime": bdm["Ebs"]["AttachTime"], "Device": bdm["DeviceName"],
                                 "InstanceId": inst["InstanceId"], "State": "attached", "VolumeId": v["VolumeId"],
                                 "DeleteOnTermination": bdm["Ebs"]["DeleteOnTermination"]}]
        instances.append(inst)
        manifest.append(manifest_entry(inst["InstanceId"], "instance", region, inst["Tags"],
                                       [v["VolumeId"] for v in vols]))
        if is_stopped:
            stopped.append(inst)
            volume_entries.append({"match": {"VolumeIds": [v["VolumeId"] for v in vols]}, "reply": {"Volumes": vols}})
    wrap = lambda chunk: {"Reservations": fx.reservations(chunk)}
    return {
        "DescribeInstances": [
            {"match": {"Filters": STOPPED_FILTER}, "pages": pages_of(stopped, page_size, wrap)},
            {"pages": pages_of(instances, page_size, wrap)},
        ],
        "DescribeVolumes": volume_entries,
    }, len(stopped)


def elbv2_region(rng, now, region, count, page_size, manifest):
    lbs, tag_descriptions, tg_entries, health_entries = [], [], [], []
    counts = {"target_groups": 0, "targets": 0}
    for i in range(count):
        kind = "application" if rng.random() < 0.7 else "network"
        name = f"{'alb' if kind == 'application' else 'nlb'}-{region}-{i}"
        arn = (f"arn:aws:elasticloadbalancing:{region}:{fx.ACCOUNT}:loadbalancer/"
               f"{'app' if kind == 'application' else 'net'}/{name}/{fx.hexid(rng, 16)}")
        vpc = f"vpc-{fx.hexid(rng)}"
        lb = {"LoadBalancerArn": arn, "DNSName": f"{name}-{rng.randrange(10**9)}.{region}.elb.amazonaws.com",
              "CanonicalHostedZoneId": "Z35SXDOTRQ7X7K",
              "CreatedTime": fx.iso(now - datetime.timedelta(days=rng.randrange(3, 1200))),
              "LoadBalancerName": name, "Scheme": rng.choice(["internet-facing", "internal"]), "VpcId": vpc,
              "State": {"Code": "active"}, "Type": kind,
              "AvailabilityZones": [{"ZoneName": f"{region}{z}", "SubnetId": f"subnet-{fx.hexid(rng)}"} for z in "ab"],
              "IpAddressType": "ipv4"}
        if kind == "application":
            lb["SecurityGroups"] = [f"sg-{fx.hexid(rng)}"]
        lbs.append(lb)
        lb_tags = owner_tags(rng, name, now)
        tag_descriptions.append({"ResourceArn": arn, "Tags": lb_tags})

        n_groups = 0 if rng.random() < 0.2 else rng.randrange(1, 4)
        groups = []
        for g in range(n_groups):
            tg_name = f"tg-{i}-{g}"
            tg_arn = f"arn:aws:elasticloadbalancing:{region}:{fx.ACCOUNT}:targetgroup/{tg_name}/{fx.hexid(rng, 16)}"
            groups.append({"TargetGroupArn": tg_arn, "TargetGroupName": tg_name,
                           "Protocol": "HTTP" if kind == "application" else "TCP", "Port": 8080, "VpcId": vpc,
                           "HealthCheckProtocol": "HTTP", "HealthCheckPath": "/healthz", "TargetType": "instance",
                           "LoadBalancerArns": [arn]})
            # A quarter of the groups have no healthy target.
            dead = rng.random() < 0.25
            targets = []
            for t in range(rng.randrange(0 if dead else 1, 7)):
                state = rng.choice(["unhealthy", "draining"]) if dead else rng.choice(["healthy"] * 4 + ["unhealthy"])
                targets.append({"Target": {"Id": f"i-{fx.hexid(rng)}", "Port": 8080}, "HealthCheckPort": "8080",
                                "TargetHealth": {"State": state}})
            health_entries.append({"match": {"TargetGroupArn": tg_arn},
                                   "reply": {"TargetHealthDescriptions": targets}})
            counts["targets"] += len(targets)
        counts["target_groups"] += n_groups
        manifest.append(manifest_entry(arn, "load_balancer", region, lb_tags, [g["TargetGroupArn"] for g in groups]))
        if groups:
            tg_entries.append({"match": {"LoadBalancerArn": arn}, "reply": {"TargetGroups": groups}})

    # Tags are read per page in batches of 20: one matched reply per batch,
    # then every tag of the region for any other batching (the reader keeps
    # only the ARNs it asked for).
    tag_entries = []
    for start in range(0, len(lbs), page_size):
        page = tag_descriptions[start:start + page_size]
        for b in range(0, len(page), TAG_BATCH):
            batch = page[b:b + TAG_BATCH]
            tag_entries.append({"match": {"ResourceArns": [d["ResourceArn"] for d in batch]},
                                "reply": {"TagDescriptions": batch}})
    tag_entries.append({"reply": {"TagDescriptions": tag_descriptions}})
    return {
        "DescribeLoadBalancers": {"pages": pages_of(lbs, page_size, lambda c: {"LoadBalancers": c})},
        "DescribeTags": tag_entries,
        "DescribeTargetGroups": tg_entries,
        "DescribeTargetHealth": health_entries,
    }, counts


def nat_region(rng, now, region, count, page_size, manifest):
    gateways, route_entries = [], []
    for i in range(count):
        ngw_id = f"nat-{fx.hexid(rng)}"
        vpc = f"vpc-{fx.hexid(rng)}"
        gateways.append({
            "NatGatewayId": ngw_id, "SubnetId": f"subnet-{fx.hexid(rng)}", "VpcId": vpc, "State": "available",
            "ConnectivityType": "public", "CreateTime": fx.iso(now - datetime.timedelta(days=rng.randrange(20, 1000))),
            "NatGatewayAddresses": [{"AllocationId": f"eipalloc-{fx.hexid(rng)}",
                                     "PublicIp": f"54.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}",
                                     "PrivateIp": f"10.0.{rng.randrange(256)}.{rng.randrange(1, 255)}",
                                     "NetworkInterfaceId": f"eni-{fx.hexid(rng)}"}],
            "Tags": owner_tags(rng, f"nat-{region}-{i}", now)})
        manifest.append(manifest_entry(ngw_id, "nat_gateway", region, gateways[-1]["Tags"]))
        if rng.random() < 0.5:
            rtb = f"rtb-{fx.hexid(rng)}"
            route_entries.append({
                "match": {"Filters": [{"Name": "route.nat-gateway-id", "Values": [ngw_id]}]},
                "reply": {"RouteTables": [{
                    "RouteTableId": rtb, "VpcId": vpc, "OwnerId": fx.ACCOUNT,
                    "Routes": [{"DestinationCidrBlock": "10.0.0.0/16", "GatewayId": "local", "Origin": "CreateRouteTable",
                                "State": "active"},
                               {"DestinationCidrBlock": "0.0.0.0/0", "NatGatewayId": ngw_id, "Origin": "CreateRoute",
                                "State": "active"}],
                    "Associations": [{"Main": False, "RouteTableAssociationId": f"rtbassoc-{fx.hexid(rng)}",
                                      "RouteTableId": rtb, "SubnetId": f"subnet-{fx.hexid(rng)}",
                                      "AssociationState": {"State": "associated"}}]}]}})
    wrap = lambda c: {"NatGateways": c}
    return {
        "DescribeNatGateways": [{"match": {"Filter": AVAILABLE_FILTER}, "pages": pages_of(gateways, page_size, wrap)},
                                {"pages": pages_of(gateways, page_size, wrap)}],
        "DescribeRouteTables": route_entries,
    }


def pricing_entries(regions):
    """The demo's Price List replies (us-east-1's), repeated for every region."""
    path = os.path.join(fx.ROOT, "demo", "scenario", "pricing.json")
    with open(path, encoding="utf-8") as f:
        demo = json.load(f)
    entries = demo["accounts"][fx.ACCOUNT]["services"]["pricing"]["*"]["GetProducts"]
    template = [e for e in entries if '"us-east-1"' in json.dumps(e.get("match", {}))]
    out = []
    for region in regions:
        for e in template:
            out.append(json.loads(json.dumps(e).replace('"us-east-1"', json.dumps(region))))
    return out


def cloudwatch_default(now):
    points = []
    for d in range(14, 0, -1):
        points.append({"Timestamp": fx.iso(now - datetime.timedelta(days=d)), "Sum": 0.0, "Average": 0.0,
                       "Maximum": 0.0, "SampleCount": 1440.0, "Unit": "Count"})
    return {"Datapoints": points}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--regions", default=DEFAULT_REGIONS, help="comma-separated (default: %(default)s)")
    ap.add_argument("--instances", type=int, default=4000, help="EC2 instances in all (default: %(default)s)")
    ap.add_argument("--stopped-fraction", type=float, default=0.4, help="share of them stopped (default: %(default)s)")
    ap.add_argument("--load-balancers", type=int, default=400, help="in all (default: %(default)s)")
    ap.add_argument("--nat-gateways", type=int, default=200, help="in all (default: %(default)s)")
    ap.add_argument("--page-size", type=int, default=200, help="items per listing page (default: %(default)s)")
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--manifest", metavar="FILE", help="also write the list of resources here")
    args = ap.parse_args()
    regions = [r.strip() for r in args.regions.split(",") if r.strip()]
    if not regions:
        ap.error("--regions names no region")
    if args.page_size < 1 or not 0 <= args.stopped_fraction <= 1:
        ap.error("--page-size must be positive and --stopped-fraction between 0 and 1")

    rng = random.Random(args.seed)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    ec2 = {"*": {"DescribeRegions": {"Regions": [
        {"RegionName": r, "Endpoint": f"ec2.{r}.amazonaws.com", "OptInStatus": "opt-in-not-required"}
        for r in regions]}}}
    elbv2 = {}
    totals = {"instances": 0, "stopped": 0, "load_balancers": 0, "target_groups": 0, "targets": 0, "nat_gateways": 0}
    n_inst, n_lb, n_ngw = (split(args.instances, len(regions)), split(args.load_balancers, len(regions)),
                           split(args.nat_gateways, len(regions)))
    first = 0
    manifest = []
    for k, region in enumerate(regions):
        ops, stopped = ec2_region(rng, now, region, n_inst[k], args.stopped_fraction, args.page_size, first,
                                  manifest)
        first += n_inst[k]
        ops.update(nat_region(rng, now, region, n_ngw[k], args.page_size, manifest))
        ec2[region] = ops
        elbv2[region], counts = elbv2_region(rng, now, region, n_lb[k], args.page_size, manifest)
        totals["instances"] += n_inst[k]
        totals["stopped"] += stopped
        totals["load_balancers"] += n_lb[k]
        totals["nat_gateways"] += n_ngw[k]
        totals["target_groups"] += counts["target_groups"]
        totals["targets"] += counts["targets"]

    scenario = {
        "credentials": copy.deepcopy(fx.credentials()),
        "default_account": fx.ACCOUNT,
        "accounts": {fx.ACCOUNT: {"services": {
            "ec2": ec2,
            "elbv2": elbv2,
            "cloudwatch": {"*": {"GetMetricStatistics": cloudwatch_default(now)}},
            "pricing": {"*": {"GetProducts": pricing_entries(regions)}},
        }}},
    }
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(scenario, f, separators=(",", ":"))
    if args.manifest:
        with open(args.manifest, "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=1)
    summary = ", ".join(f"{v} {k.replace('_', ' ')}" for k, v in totals.items())
    print(f"{args.out}: {len(regions)} regions, {summary}")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Fixtures of the benchmarks: EC2 instances shaped as DescribeInstances
returns them (the SDK's parsed shape), the small scenario of the client
benchmark, and a DescribeInstances reply body in EC2's wire format, encoded
by the fake endpoint's own encoder so both clients parse the bytes AWS would
send.

  bench_fixtures.py client-scenario OUT.json
  bench_fixtures.py instances-body --count 1000 OUT.xml
  bench_fixtures.py stopped-scenario --instances 2000 --page-size 1000 OUT.json

Run with Debian's /usr/bin/python3 (botocore 1.29).
"""
import argparse
import datetime
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FAKE_AWS = os.path.join(ROOT, "tools", "fake_aws")

ACCOUNT = "111122223333"
ACCESS_KEY = "AKIAQUILLMEREDEMO01"
SECRET_KEY = "demo-secret-key-not-a-real-one"

INSTANCE_TYPES = ["t3.micro", "t3.large", "m5.large", "m5.xlarge", "c5.2xlarge", "r5.large", "m6i.4xlarge"]
VOLUME_TYPES = ["gp2", "gp3", "io1", "standard"]


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.000Z")


def hexid(rng, n=17):
    return "".join(rng.choice("0123456789abcdef") for _ in range(n))


def credentials():
    return {ACCESS_KEY: {"secret_access_key": SECRET_KEY, "account": ACCOUNT,
                         "arn": f"arn:aws:iam::{ACCOUNT}:user/finops-bench"}}


def instance(rng, now, region, index, state="running", stopped_days=None, volumes=None, tags=None):
    """One instance with the members a real DescribeInstances reply carries.
    volumes: list of volume ids for BlockDeviceMappings (default: one root)."""
    iid = f"i-{index:08x}{hexid(rng, 9)}"
    az = region + rng.choice("abc")
    subnet = f"subnet-{hexid(rng)}"
    vpc = f"vpc-{hexid(rng)}"
    ip = f"10.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}"
    launch = now - datetime.timedelta(days=rng.randrange(30, 900), seconds=rng.randrange(86400))
    volumes = volumes if volumes is not None else [f"vol-{hexid(rng)}"]
    devices = ["/dev/xvda"] + [f"/dev/xvd{c}" for c in "bcdefgh"]
    if state == "stopped":
        when = now - datetime.timedelta(days=stopped_days if stopped_days is not None else 30)
        reason = "User initiated (" + when.strftime("%Y-%m-%d %H:%M:%S GMT") + ")"
        st = {"Code": 80, "Name": "stopped"}
    else:
        reason = ""
        st = {"Code": 16, "Name": "running"}
    sg = {"GroupName": "app-" + hexid(rng, 4), "GroupId": f"sg-{hexid(rng)}"}
    eni = f"eni-{hexid(rng)}"
    inst = {
        "AmiLaunchIndex": 0,
        "ImageId": f"ami-{hexid(rng)}",
        "InstanceId": iid,
        "InstanceType": rng.choice(INSTANCE_TYPES),
        "KeyName": "ops-key",
        "LaunchTime": iso(launch),
        "Monitoring": {"State": "disabled"},
        "Placement": {"AvailabilityZone": az, "GroupName": "", "Tenancy": "default"},
        "PrivateDnsName": f"ip-{ip.replace('.', '-')}.{region}.compute.internal",
        "PrivateIpAddress": ip,
        "ProductCodes": [],
        "PublicDnsName": "",
        "State": st,
        "StateTransitionReason": reason,
        "SubnetId": subnet,
        "VpcId": vpc,
        "Architecture": "x86_64",
        "BlockDeviceMappings": [
            {"DeviceName": devices[i], "Ebs": {"AttachTime": iso(launch), "DeleteOnTermination": i == 0,
                                               "Status": "attached", "VolumeId": v}}
            for i, v in enumerate(volumes)],
        "ClientToken": "",
        "EbsOptimized": True,
        "EnaSupport": True,
        "Hypervisor": "xen",
        "NetworkInterfaces": [{
            "Attachment": {"AttachTime": iso(launch), "AttachmentId": f"eni-attach-{hexid(rng)}",
                           "DeleteOnTermination": True, "DeviceIndex": 0, "Status": "attached",
                           "NetworkCardIndex": 0},
            "Description": "", "Groups": [sg], "Ipv6Addresses": [],
            "MacAddress": ":".join(hexid(rng, 2) for _ in range(6)),
            "NetworkInterfaceId": eni, "OwnerId": ACCOUNT,
            "PrivateDnsName": f"ip-{ip.replace('.', '-')}.{region}.compute.internal",
            "PrivateIpAddress": ip,
            "PrivateIpAddresses": [{"Primary": True, "PrivateDnsName": f"ip-{ip.replace('.', '-')}.{region}.compute.internal",
                                    "PrivateIpAddress": ip}],
            "SourceDestCheck": True, "Status": "in-use", "SubnetId": subnet, "VpcId": vpc,
            "InterfaceType": "interface"}],
        "RootDeviceName": "/dev/xvda",
        "RootDeviceType": "ebs",
        "SecurityGroups": [sg],
        "SourceDestCheck": True,
        "Tags": tags if tags is not None else [{"Key": "Name", "Value": f"app-{index}"}],
        "VirtualizationType": "hvm",
        "CpuOptions": {"CoreCount": 1, "ThreadsPerCore": 2},
        "CapacityReservationSpecification": {"CapacityReservationPreference": "open"},
        "HibernationOptions": {"Configured": False},
        "MetadataOptions": {"State": "applied", "HttpTokens": "required", "HttpPutResponseHopLimit": 2,
                            "HttpEndpoint": "enabled", "HttpProtocolIpv6": "disabled",
                            "InstanceMetadataTags": "disabled"},
        "EnclaveOptions": {"Enabled": False},
        "PlatformDetails": "Linux/UNIX",
        "UsageOperation": "RunInstances",
        "UsageOperationUpdateTime": iso(launch),
        "PrivateDnsNameOptions": {"HostnameType": "ip-name", "EnableResourceNameDnsARecord": False,
                                  "EnableResourceNameDnsAAAARecord": False},
        "MaintenanceOptions": {"AutoRecovery": "default"},
    }
    if state == "stopped":
        inst["StateReason"] = {"Code": "Client.UserInitiatedShutdown",
                               "Message": "Client.UserInitiatedShutdown: User initiated shutdown"}
    return inst


def reservations(instances, per_reservation=1):
    out = []
    for i in range(0, len(instances), per_reservation):
        out.append({"ReservationId": f"r-{i:017x}", "OwnerId": ACCOUNT, "Groups": [],
                    "Instances": instances[i:i + per_reservation]})
    return out


def client_scenario():
    """A small account: what one ordinary call of each kind returns."""
    rng = random.Random(7)
    now = datetime.datetime(2026, 1, 15, tzinfo=datetime.timezone.utc)
    region = "us-east-1"
    lbs = []
    for i in range(3):
        name = f"web-alb-{i}"
        lbs.append({
            "LoadBalancerArn": f"arn:aws:elasticloadbalancing:{region}:{ACCOUNT}:loadbalancer/app/{name}/{hexid(rng, 16)}",
            "DNSName": f"{name}-{rng.randrange(10**9)}.{region}.elb.amazonaws.com",
            "CanonicalHostedZoneId": "Z35SXDOTRQ7X7K", "CreatedTime": iso(now - datetime.timedelta(days=100 + i)),
            "LoadBalancerName": name, "Scheme": "internet-facing", "VpcId": f"vpc-{hexid(rng)}",
            "State": {"Code": "active"}, "Type": "application",
            "AvailabilityZones": [{"ZoneName": f"{region}a", "SubnetId": f"subnet-{hexid(rng)}"},
                                  {"ZoneName": f"{region}b", "SubnetId": f"subnet-{hexid(rng)}"}],
            "SecurityGroups": [f"sg-{hexid(rng)}"], "IpAddressType": "ipv4"})
    insts = [instance(rng, now, region, i) for i in range(5)]
    return {
        "credentials": credentials(),
        "default_account": ACCOUNT,
        "accounts": {ACCOUNT: {"services": {
            "ec2": {"*": {"DescribeInstances": {"Reservations": reservations(insts)}}},
            "elbv2": {"*": {"DescribeLoadBalancers": {"LoadBalancers": lbs}}},
            "dynamodb": {"*": {"ListTables": {"TableNames": [f"orders-{i}" for i in range(8)]}}},
        }}},
    }


def stopped_scenario(count, page_size):
    """An account of `count` stopped instances in us-east-1, all stopped for
    weeks and none exempt or parked, so that AWS-EC2-001 reads the volumes of
    every one: DescribeInstances (stopped filter) in pages of `page_size`,
    one matched DescribeVolumes reply per instance (one to three gp2
    volumes), and the demo's Price List reply for gp2 in us-east-1."""
    rng = random.Random(2000)
    now = datetime.datetime(2026, 1, 15, tzinfo=datetime.timezone.utc)
    region = "us-east-1"
    insts, volume_entries = [], []
    for i in range(count):
        vols = [{"VolumeId": f"vol-{hexid(rng)}", "Size": rng.choice([8, 20, 50, 100, 500]), "VolumeType": "gp2",
                 "State": "in-use", "AvailabilityZone": region + "a", "Encrypted": True,
                 "CreateTime": iso(now - datetime.timedelta(days=900))} for _ in range(rng.choice([1, 1, 2, 3]))]
        tags = [{"Key": "Name", "Value": f"batch-{i}"}]
        if i % 2:
            tags.append({"Key": "Owner", "Value": f"team-{i % 7}@example.com"})
        inst = instance(rng, now, region, i, "stopped", stopped_days=30 + i % 400,
                        volumes=[v["VolumeId"] for v in vols], tags=tags)
        insts.append(inst)
        volume_entries.append({"match": {"VolumeIds": [v["VolumeId"] for v in vols]}, "reply": {"Volumes": vols}})
    pages = [{"Reservations": reservations(insts[k:k + page_size])} for k in range(0, len(insts), page_size)]
    with open(os.path.join(ROOT, "demo", "scenario", "pricing.json"), encoding="utf-8") as f:
        demo = json.load(f)
    gp2 = [e for e in demo["accounts"][ACCOUNT]["services"]["pricing"]["*"]["GetProducts"]
           if '"gp2"' in json.dumps(e.get("match", {})) and f'"{region}"' in json.dumps(e.get("match", {}))]
    stopped = [{"match": {"Filters": [{"Name": "instance-state-name", "Values": ["stopped"]}]},
                "pages": pages or [{"Reservations": []}]}]
    regions = {"Regions": [{"RegionName": region, "Endpoint": f"ec2.{region}.amazonaws.com",
                            "OptInStatus": "opt-in-not-required"}]}
    return {
        "credentials": credentials(),
        "default_account": ACCOUNT,
        "accounts": {ACCOUNT: {"services": {
            "ec2": {"*": {"DescribeRegions": regions},
                    region: {"DescribeInstances": stopped, "DescribeVolumes": volume_entries}},
            "pricing": {"*": {"GetProducts": gp2}},
        }}},
    }


def fake_modules():
    sys.path.insert(0, FAKE_AWS)
    import models  # noqa: E402  (the fake endpoint's own model registry and encoder)
    import wire
    return models, wire


def instances_body(count):
    """DescribeInstances reply of `count` instances in EC2's wire format."""
    models, wire = fake_modules()
    registry = models.Registry([os.path.join(ROOT, "tools", "aws_models")])
    svc = registry.get("ec2")
    op = svc.operation("DescribeInstances")
    rng = random.Random(1000)
    now = datetime.datetime(2026, 1, 15, tzinfo=datetime.timezone.utc)
    insts = []
    for i in range(count):
        stopped = i % 3 == 0
        vols = [f"vol-{hexid(rng)}" for _ in range(1 + i % 3)]
        insts.append(instance(rng, now, "us-east-1", i, "stopped" if stopped else "running",
                              stopped_days=1 + i % 200, volumes=vols,
                              tags=[{"Key": "Name", "Value": f"worker-{i}"}, {"Key": "Team", "Value": "t%d" % (i % 9)}]))
    reply = {"Reservations": reservations(insts, per_reservation=2)}
    wire.validate(op.output_shape, reply, "DescribeInstances")
    return wire.encode_ec2_reply(svc, op, reply, "b1e1c0de-0000-4000-8000-000000000001")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("client-scenario")
    a.add_argument("out")
    b = sub.add_parser("instances-body")
    b.add_argument("--count", type=int, default=1000)
    b.add_argument("out")
    c = sub.add_parser("stopped-scenario")
    c.add_argument("--instances", type=int, default=2000)
    c.add_argument("--page-size", type=int, default=1000)
    c.add_argument("out")
    args = ap.parse_args()
    if args.cmd == "client-scenario":
        with open(args.out, "w", encoding="utf-8") as f:
            json.dump(client_scenario(), f, indent=1)
    elif args.cmd == "stopped-scenario":
        if args.instances < 0 or args.page_size < 1:
            ap.error("--instances must be at least 0 and --page-size positive")
        with open(args.out, "w", encoding="utf-8") as f:
            json.dump(stopped_scenario(args.instances, args.page_size), f, separators=(",", ":"))
    else:
        with open(args.out, "wb") as f:
            f.write(instances_body(args.count))


if __name__ == "__main__":
    main()

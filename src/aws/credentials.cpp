/*
 * Finds AWS credentials by trying sources in a fixed order and wraps the result in a provider that
 * hands out current keys. resolve_credential_chain chooses among environment, profile, web
 * identity, container and instance metadata; the sources that can expire build a fetch closure and
 * run it once during resolution, so a bad setting shows up there. refreshing_or_static then keeps
 * keys without an expiration as they are and gives expiring ones to RefreshingCredentialsProvider,
 * which calls the closure again under its mutex. DeferredChainProvider puts the whole lookup off
 * until keys are first asked for. Secrets are registered on the way, so that redact() can hide
 * them in errors and logs.
 */
#include "aws/credentials.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "aws/errors.hpp"
#include "aws/log.hpp"
#include "aws/redact.hpp"
#include "aws/text.hpp"
#include "aws/transport.hpp"

// POSIX leaves it to the program to declare this; posix_spawnp gets it so that the credential
// process inherits our environment.
extern char** environ;

namespace aws {

namespace {

using std::chrono::system_clock;

// An empty clock means the system clock; a caller that passes its own controls every expiry check
// and generated session name here.
system_clock::time_point now_of(const Clock& clock) { return clock ? clock() : system_clock::now(); }

// Takes and returns the value so that it can wrap an expression. The access key ID is not
// registered as a secret, so it can still appear in messages.
Credentials remember(Credentials c) {
  register_secret(c.secret_access_key);
  register_secret(c.session_token);
  return c;
}

// Accepts an ISO 8601 string or a number counted from the epoch. Anything else gives nullopt,
// which credentials_from_json turns into an error.
std::optional<system_clock::time_point> parse_expiration(const Json& v) {
  if (v.is_string()) return text::parse_iso8601(v.get<std::string>());
  if (v.is_number()) return text::time_from_epoch(v.get<double>());
  return std::nullopt;
}

// A missing key and a value of another type, such as null or a number, both give an empty string,
// so callers only need to test for empty.
std::string string_member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Credentials from a metadata or process JSON document.
Credentials credentials_from_json(const Json& j, const char* token_key, const std::string& what) {
  // The token's key differs by source: STS and credential processes say SessionToken, the metadata
  // endpoints say Token. A missing token is accepted and left empty.
  Credentials c;
  c.access_key_id = string_member(j, "AccessKeyId");
  c.secret_access_key = string_member(j, "SecretAccessKey");
  c.session_token = string_member(j, token_key);
  if (c.access_key_id.empty() || c.secret_access_key.empty())
    throw CredentialsError(what + " returned no AccessKeyId or SecretAccessKey");
  // A missing or null Expiration means keys that are never refreshed. One that cannot be read must
  // therefore fail here, or expiring keys would be kept as permanent ones.
  if (auto it = j.find("Expiration"); it != j.end() && !it->is_null()) {
    c.expiration = parse_expiration(*it);
    if (!c.expiration) throw CredentialsError(what + " returned an Expiration that is not an ISO 8601 time");
  }
  return remember(c);
}

// The fetch closures read their token files through this on every call, so a token replaced on
// disk is picked up at the next refresh. Errors name the path, not the content.
std::string read_file(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CredentialsError("Could not read " + what + " file '" + path + "'");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the word true counts, in any case and with blanks around it; 1 or yes leave the setting
// off.
bool env_true(const EnvLookup& env, const char* name) {
  auto v = env(name);
  return v && text::iequals(text::trim(*v), "true");
}

// Makes an unset variable and one set to nothing look the same to callers.
std::string env_or_empty(const EnvLookup& env, const char* name) {
  auto v = env(name);
  return v ? *v : std::string();
}

// The caller has already run the fetch once and passes the result as first; whether that result
// expires decides which provider is built.
std::shared_ptr<CredentialsProvider> refreshing_or_static(const std::string& source, Credentials first,
                                                          RefreshingCredentialsProvider::Fetch fetch,
                                                          const Clock& clock) {
  if (!first.expiration) return std::make_shared<StaticCredentialsProvider>(std::move(first), source);
  // Seed with what we already fetched so resolution costs one call.
  auto seeded = std::make_shared<std::optional<Credentials>>(std::move(first));
  // The seed sits behind a shared pointer so that copies of this closure share it and a const call
  // can still empty it. It has no lock of its own: RefreshingCredentialsProvider calls the closure
  // with its mutex held.
  auto fetch_once_seeded = [seeded, fetch = std::move(fetch)]() {
    if (*seeded) {
      Credentials c = std::move(**seeded);
      // Moving the value out leaves the optional engaged, so without this reset the next refresh
      // would return the emptied credentials instead of calling fetch.
      seeded->reset();
      return c;
    }
    return fetch();
  };
  return std::make_shared<RefreshingCredentialsProvider>(source, fetch_once_seeded, clock);
}

// ---- profiles ---------------------------------------------------------

struct StaticKeys {
  // When static_keys returns one, id and secret are both non-empty; token may be empty.
  std::string id, secret, token;
};

// Keys of a section; nullopt when it has none; throws on half a pair.
std::optional<StaticKeys> static_keys(const IniSection* s, const std::string& where) {
  // A null section is treated like one without keys, so callers can pass a lookup result on
  // unchecked.
  if (!s) return std::nullopt;
  auto get = [&](const char* k) {
    auto it = s->find(k);
    return it == s->end() ? std::string() : it->second;
  };
  StaticKeys k{get("aws_access_key_id"), get("aws_secret_access_key"), get("aws_session_token")};
  if (k.token.empty()) k.token = get("aws_security_token");
  // A session token on its own counts as no keys, so the search goes on to the next source.
  if (k.id.empty() && k.secret.empty()) return std::nullopt;
  // Half a pair stops the search, since going on could silently pick another identity. With only
  // aws_access_key_id set, the message names aws_secret_access_key.
  if (k.id.empty() || k.secret.empty())
    throw CredentialsError("Partial credentials found in " + where + ", missing: " +
                           (k.id.empty() ? "aws_access_key_id" : "aws_secret_access_key"));
  return k;
}

std::shared_ptr<CredentialsProvider> static_provider(const StaticKeys& k, const std::string& source) {
  Credentials c{k.id, k.secret, k.token, std::nullopt};
  return std::make_shared<StaticCredentialsProvider>(remember(c), source);
}

// Ends in the clock's time in seconds, for example aws-session-1700000000. It is worked out at
// each fetch, so a refreshed role session gets a new name.
std::string session_name_default(const Clock& clock) {
  return "aws-session-" + std::to_string(system_clock::to_time_t(now_of(clock)));
}

// Runs once at resolution and again at each refresh. The STS client is made anew from the source
// provider every time, so source must stay usable for as long as the role is.
Credentials assume_role(const CredentialChainContext& ctx, const std::shared_ptr<CredentialsProvider>& source,
                        const IniSection& profile, const std::string& profile_name) {
  auto get = [&](const char* k) {
    auto it = profile.find(k);
    return it == profile.end() ? std::string() : it->second;
  };
  Json params = {{"RoleArn", get("role_arn")},
                 {"RoleSessionName", get("role_session_name").empty() ? session_name_default(ctx.clock)
                                                                       : get("role_session_name")}};
  if (!get("external_id").empty()) params["ExternalId"] = get("external_id");
  // Left out when unset, so STS applies its own default. std::stoi also throws for a value too
  // large for int, which ends in the same error.
  if (!get("duration_seconds").empty()) {
    try {
      params["DurationSeconds"] = std::stoi(get("duration_seconds"));
    } catch (const std::exception&) {
      throw CredentialsError("duration_seconds of profile '" + profile_name + "' is not a number");
    }
  }
  if (!ctx.sts) throw CredentialsError("No STS client available to assume role " + get("role_arn"));
  try {
    auto client = ctx.sts(source);
    return credentials_from_sts(client->call("AssumeRole", params));
  } catch (const CredentialsError&) {
    // These errors already say what went wrong, for instance an STS reply without keys, so they
    // pass through unwrapped.
    throw;
  } catch (const std::exception& e) {
    // The text comes from the client or the service and may quote a registered secret, hence the
    // redaction.
    throw CredentialsError("Could not assume role " + get("role_arn") + " for profile '" + profile_name +
                           "': " + redact(e.what()));
  }
}

Credentials assume_role_with_web_identity(const CredentialChainContext& ctx, const std::string& role_arn,
                                          const std::string& token_file, const std::string& session_name) {
  // Trimmed because token files often end in a newline, which is not part of the token.
  std::string token = text::trim(read_file(token_file, "web identity token"));
  // Must come before the call, so that an error quoting the token is already covered by redact().
  register_secret(token);
  Json params = {{"RoleArn", role_arn},
                 {"RoleSessionName", session_name.empty() ? session_name_default(ctx.clock) : session_name},
                 {"WebIdentityToken", token}};
  if (!ctx.sts) throw CredentialsError("No STS client available to assume role " + role_arn);
  try {
    // No provider is passed: the web identity token in the parameters is what authenticates this
    // call, not a set of AWS keys.
    auto client = ctx.sts(nullptr);
    return credentials_from_sts(client->call("AssumeRoleWithWebIdentity", params));
  } catch (const CredentialsError&) {
    throw;
  } catch (const std::exception& e) {
    throw CredentialsError("Could not assume role " + role_arn + " with web identity: " + redact(e.what()));
  }
}

std::shared_ptr<CredentialsProvider> web_identity_provider(const CredentialChainContext& ctx,
                                                           const std::string& role_arn, const std::string& token_file,
                                                           const std::string& session_name) {
  // Captures copies, because the provider keeps the closure long after the caller's references are
  // gone.
  auto fetch = [ctx, role_arn, token_file, session_name] {
    return assume_role_with_web_identity(ctx, role_arn, token_file, session_name);
  };
  // The direct fetch() makes an unreadable token file or a refused role fail the resolution rather
  // than a later request.
  return refreshing_or_static("assume-role-with-web-identity", fetch(), fetch, ctx.clock);
}

// The command runs once now. It runs again only if its output carried an Expiration; otherwise the
// first keys are kept.
std::shared_ptr<CredentialsProvider> process_provider(const CredentialChainContext& ctx, const std::string& command) {
  auto fetch = [command] { return run_credential_process(command); };
  return refreshing_or_static("custom-process", fetch(), fetch, ctx.clock);
}

// Declared early because role_source and provider_for_profile call each other to follow
// source_profile links; visited carries the names seen so far through that recursion.
std::shared_ptr<CredentialsProvider> provider_for_profile(const CredentialChainContext& ctx,
                                                          const std::string& name, std::vector<std::string>& visited);

// The credentials a role profile assumes the role with.
std::shared_ptr<CredentialsProvider> role_source(const CredentialChainContext& ctx, const std::string& name,
                                                 const IniSection& profile, std::vector<std::string>& visited) {
  auto src = profile.find("source_profile");
  auto cs = profile.find("credential_source");
  // With both set there is no telling which identity should assume the role, so neither is
  // preferred.
  if (src != profile.end() && cs != profile.end())
    throw CredentialsError("Profile '" + name + "' sets both source_profile and credential_source");
  if (cs != profile.end()) {
    const std::string& v = cs->second;
    std::shared_ptr<CredentialsProvider> p;
    if (v == "Environment") {
      p = environment_credentials(ctx.env);
    } else if (v == "Ec2InstanceMetadata") {
      p = instance_metadata_credentials(ctx);
    } else if (v == "EcsContainer") {
      p = container_credentials(ctx);
    } else {
      throw CredentialsError("Profile '" + name + "' has an unsupported credential_source '" + v +
                             "' (Environment, Ec2InstanceMetadata or EcsContainer)");
    }
    // In the chain a null provider means "try the next source". Here the profile named this source
    // itself, so finding nothing is an error.
    if (!p) throw CredentialsError("credential_source " + v + " of profile '" + name + "' provided no credentials");
    return p;
  }
  if (src == profile.end())
    throw CredentialsError("Profile '" + name + "' has role_arn but neither source_profile nor credential_source");
  const std::string& source_name = src->second;
  // Has to be tested before recursing: name is already in visited, so provider_for_profile would
  // report a loop.
  if (source_name == name) {
    // A profile may name itself when it also holds the keys to assume with.
    auto keys = static_keys(ctx.config.credentials_section(name), "profile '" + name + "'");
    // The credentials file wins over the config file, the same order provider_for_profile uses.
    if (!keys) keys = static_keys(ctx.config.config_section(name), "profile '" + name + "'");
    if (!keys) throw CredentialsError("Profile '" + name + "' is its own source_profile but has no keys");
    return static_provider(*keys, "assume-role");
  }
  if (!ctx.config.has_profile(source_name))
    throw CredentialsError("The source_profile '" + source_name + "' of profile '" + name + "' could not be found");
  // The source may be a role profile too. If a names b and b names c, c's keys assume b's role,
  // and those credentials assume a's.
  return provider_for_profile(ctx, source_name, visited);
}

// Credentials of a profile used as a role source or as the chosen
// profile's role step; nullptr when it holds none.
std::shared_ptr<CredentialsProvider> provider_for_profile(const CredentialChainContext& ctx,
                                                          const std::string& name, std::vector<std::string>& visited) {
  // If a names b and b names a, the second visit to a throws with the chain "a -> b -> a".
  for (const auto& v : visited) {
    if (v == name) {
      std::string chain;
      for (const auto& p : visited) chain += p + " -> ";
      throw CredentialsError("Infinite loop in profile chain: " + chain + name);
    }
  }
  visited.push_back(name);
  const IniSection profile = ctx.config.profile(name);
  auto get = [&](const char* k) {
    auto it = profile.find(k);
    return it == profile.end() ? std::string() : it->second;
  };
  // A role comes before keys: a profile holding both uses its keys only if it names itself as
  // source_profile. In this branch the function returns a provider or throws, never nullptr.
  if (!get("role_arn").empty()) {
    if (!get("web_identity_token_file").empty())
      return web_identity_provider(ctx, get("role_arn"), get("web_identity_token_file"), get("role_session_name"));
    if (!get("mfa_serial").empty())
      throw CredentialsError("Profile '" + name + "' needs an MFA code (mfa_serial), which cannot be entered here");
    // Resolved once and kept by the closure below, so a refresh assumes the role again through the
    // same source provider.
    auto source = role_source(ctx, name, profile, visited);
    auto fetch = [ctx, source, profile, name] { return assume_role(ctx, source, profile, name); };
    return refreshing_or_static("assume-role", fetch(), fetch, ctx.clock);
  }
  // Keys in the credentials file win over credential_process, which wins over keys in the config
  // file; the process is not started when the credentials file has keys.
  if (auto k = static_keys(ctx.config.credentials_section(name), "profile '" + name + "' of the credentials file"))
    return static_provider(*k, "shared-credentials-file");
  if (!get("credential_process").empty()) return process_provider(ctx, get("credential_process"));
  if (auto k = static_keys(ctx.config.config_section(name), "profile '" + name + "' of the config file"))
    return static_provider(*k, "config-file");
  // Not an error: it lets resolve_credential_chain go on to container and instance metadata.
  return nullptr;
}

}  // namespace

// ---- providers --------------------------------------------------------

StaticCredentialsProvider::StaticCredentialsProvider(Credentials credentials, std::string source)
    : credentials_(std::make_shared<const Credentials>(remember(std::move(credentials)))),
      source_(std::move(source)) {}

// Fetches nothing yet; the first get_shared() does.
RefreshingCredentialsProvider::RefreshingCredentialsProvider(std::string source, Fetch fetch, Clock clock)
    : source_(std::move(source)), fetch_(std::move(fetch)), clock_(std::move(clock)) {}

// Up to kAdvisory before expiry the held keys are returned. From there a refresh is tried, and a
// failure is only logged; from kMandatory before expiry a failure is thrown. The lock is held
// during the fetch, so callers arriving together wait for one refresh instead of each starting
// their own.
std::shared_ptr<const Credentials> RefreshingCredentialsProvider::get_shared() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = now_of(clock_);
  if (current_ && (!current_->expiration || now < *current_->expiration - kAdvisory)) return current_;
  // The first call is mandatory too, as there are no older keys to fall back on.
  const bool mandatory = !current_ || !current_->expiration || now >= *current_->expiration - kMandatory;
  // After a failed optional refresh the held keys serve for 30 seconds without another try: a
  // failure at 12:00:00 means the next fetch at 12:00:30 at the earliest. A mandatory refresh
  // ignores this pause.
  if (!mandatory && now - last_failed_attempt_ < std::chrono::seconds(30)) return current_;
  try {
    Credentials fresh = fetch_();
    // Counted as a failed refresh, so expired keys never replace held ones that still have time
    // left.
    if (fresh.expiration && *fresh.expiration <= now)
      throw CredentialsError("the " + source_ + " credentials fetched have already expired");
    // Stores a new object instead of changing the old one, so callers still holding the earlier
    // pointer keep a consistent set of keys.
    current_ = std::make_shared<const Credentials>(remember(std::move(fresh)));
    return current_;
  } catch (const std::exception& e) {
    if (mandatory) {
      // Rethrows the original, keeping its message; other exception types are wrapped below so
      // that callers see one error type.
      if (dynamic_cast<const CredentialsError*>(&e)) throw;
      throw CredentialsError("Could not refresh " + source_ + " credentials: " + redact(e.what()));
    }
    last_failed_attempt_ = now;
    logger("aws.credentials")
        ->warn("Could not refresh {} credentials before they expire; using the current ones: {}", source_,
                  redact(e.what()));
    return current_;
  }
}

// Both role calls end here. A reply without a Credentials object is an error rather than empty
// keys.
Credentials credentials_from_sts(const Json& reply) {
  auto it = reply.find("Credentials");
  if (it == reply.end() || !it->is_object()) throw CredentialsError("STS reply holds no Credentials");
  return credentials_from_json(*it, "SessionToken", "STS");
}

// Returns nullptr when neither key is set, even if a session token is, so the chain moves on. Half
// a pair throws and so ends the chain.
std::shared_ptr<CredentialsProvider> environment_credentials(const EnvLookup& env) {
  const std::string id = env_or_empty(env, "AWS_ACCESS_KEY_ID");
  const std::string secret = env_or_empty(env, "AWS_SECRET_ACCESS_KEY");
  if (id.empty() && secret.empty()) return nullptr;
  if (id.empty() || secret.empty())
    throw CredentialsError(std::string("Partial credentials found in environment, missing: ") +
                           (id.empty() ? "AWS_ACCESS_KEY_ID" : "AWS_SECRET_ACCESS_KEY"));
  std::string token = env_or_empty(env, "AWS_SESSION_TOKEN");
  // Second name for the same token, read only when the first is unset or empty.
  if (token.empty()) token = env_or_empty(env, "AWS_SECURITY_TOKEN");
  return std::make_shared<StaticCredentialsProvider>(Credentials{id, secret, token, std::nullopt}, "environment");
}

namespace {

// Hosts that plain http may be used with: loopback and the fixed container endpoint addresses. The
// "127." prefix alone would also match a host name such as 127.example, hence the second test.
bool allowed_container_host(const std::string& host) {
  const std::string h = text::to_lower(host);
  if (h == "169.254.170.2" || h == "169.254.170.23" || h == "fd00:ec2::23" || h == "localhost" || h == "::1")
    return true;
  return text::starts_with(h, "127.") && is_ip_or_localhost(h);
}

Credentials fetch_container(const CredentialChainContext& ctx, const std::string& url) {
  WireRequest req;
  req.method = "GET";
  req.url = url;
  req.direct = true;
  // These limits hold for each attempt, so with the two attempts below a silent endpoint costs
  // about 4 seconds.
  req.connect_timeout = std::chrono::milliseconds(1000);
  req.total_timeout = std::chrono::milliseconds(2000);
  req.headers.emplace_back("Accept", "application/json");
  std::string token;
  // The file wins over the variable and is read again at each fetch. Only the file's content is
  // trimmed.
  if (auto file = ctx.env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); file && !file->empty()) {
    token = text::trim(read_file(*file, "container authorization token"));
  } else {
    token = env_or_empty(ctx.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (!token.empty()) {
    // A line break would end the header early and turn the rest of the token into further header
    // lines.
    if (token.find_first_of("\r\n") != std::string::npos)
      throw CredentialsError("The container authorization token holds a line break");
    register_secret(token);
    req.headers.emplace_back("Authorization", token);
  }
  HttpResponse resp;
  // At most two attempts, with no pause between them. Only a transport error or a 5xx status is
  // retried: 503 then 200 succeeds, 503 twice leaves the loop and is reported by the status check
  // below, and 404 leaves at once.
  for (int attempt = 1;; ++attempt) {
    try {
      resp = ctx.transport->send(req);
      if (resp.status < 500 || attempt == 2) break;
    } catch (const TransportError& e) {
      if (attempt == 2) throw CredentialsError(std::string("Container credentials endpoint unreachable: ") + e.what());
    }
  }
  if (resp.status != 200)
    throw CredentialsError("Container credentials endpoint answered HTTP " + std::to_string(resp.status));
  // With exceptions turned off, bad JSON gives a discarded value that is not an object, so one
  // test covers both bad JSON and JSON of another kind.
  Json j = Json::parse(resp.body, nullptr, false);
  if (!j.is_object()) throw CredentialsError("Container credentials endpoint returned a body that is not JSON");
  return credentials_from_json(j, "Token", "Container credentials endpoint");
}

}  // namespace

// The relative URI wins when both variables are set. With neither set the result is nullptr and
// the chain goes on; once one is set, a failed first fetch is thrown instead of skipped.
std::shared_ptr<CredentialsProvider> container_credentials(const CredentialChainContext& ctx) {
  std::string url;
  if (auto rel = ctx.env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); rel && !rel->empty()) {
    url = "http://169.254.170.2" + (rel->front() == '/' ? *rel : "/" + *rel);
  } else if (auto full = ctx.env("AWS_CONTAINER_CREDENTIALS_FULL_URI"); full && !full->empty()) {
    auto parsed = parse_url(*full);
    if (!parsed) throw CredentialsError("AWS_CONTAINER_CREDENTIALS_FULL_URI is not an http(s) URL");
    // An https URL may name any host; this limit is for plain http only, where the authorization
    // token and the keys travel unencrypted.
    if (parsed->scheme == "http" && !allowed_container_host(parsed->host))
      throw CredentialsError("AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a loopback or ECS/EKS address, not " +
                             parsed->host);
    url = *full;
  } else {
    return nullptr;
  }
  if (!ctx.transport) throw CredentialsError("No transport for container credentials");
  auto fetch = [ctx, url] { return fetch_container(ctx, url); };
  return refreshing_or_static("container-role", fetch(), fetch, ctx.clock);
}

namespace {

// In seconds, so six hours; a string because it is sent as a header value. Each fetch asks for a
// new token.
constexpr const char* kImdsTokenTtl = "21600";

struct ImdsAnswer {
  int status = 0;
  std::string body;
};

// One try with a one-second limit. Off EC2 this address may not answer at all, and the limit keeps
// that wait short. Transport errors are left to fetch_imds.
ImdsAnswer imds_call(const CredentialChainContext& ctx, const std::string& method, const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  WireRequest req;
  req.method = method;
  req.url = url;
  req.headers = headers;
  req.direct = true;
  req.connect_timeout = std::chrono::milliseconds(1000);
  req.total_timeout = std::chrono::milliseconds(1000);
  auto resp = ctx.transport->send(req);
  return {resp.status, resp.body};
}

// Takes up to three calls in order: a PUT for a session token, a GET for the role's name and a GET
// for that role's keys.
Credentials fetch_imds(const CredentialChainContext& ctx, const std::string& base) {
  // Stays empty when no token is offered, and the GETs below then go out without the token header.
  std::vector<std::pair<std::string, std::string>> auth;
  try {
    auto token = imds_call(ctx, "PUT", base + "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", kImdsTokenTtl}});
    if (token.status == 200) {
      register_secret(token.body);
      auth.emplace_back("X-aws-ec2-metadata-token", token.body);
    } else if (token.status == 403 || token.status == 404 || token.status == 405) {
      // No IMDSv2 here: plain GETs, unless the user forbade them.
      if (env_true(ctx.env, "AWS_EC2_METADATA_V1_DISABLED"))
        throw CredentialsError("Instance metadata offers no IMDSv2 token and AWS_EC2_METADATA_V1_DISABLED is set");
    } else {
      throw CredentialsError("Instance metadata token request answered HTTP " + std::to_string(token.status));
    }
    auto role = imds_call(ctx, "GET", base + "/latest/meta-data/iam/security-credentials/", auth);
    if (role.status != 200) throw CredentialsError("The instance has no IAM role (instance metadata answered HTTP " +
                                                   std::to_string(role.status) + ")");
    // Keeps the first line only: "my-role\n" gives my-role. Without a newline find() returns npos
    // and the whole body is taken.
    std::string name = text::trim(role.body.substr(0, role.body.find('\n')));
    // The name becomes the last part of the next URL, where one of these characters would change
    // which resource is asked for.
    if (name.empty() || name.find_first_of("/?#") != std::string::npos)
      throw CredentialsError("Instance metadata named no usable IAM role");
    auto creds = imds_call(ctx, "GET", base + "/latest/meta-data/iam/security-credentials/" + name, auth);
    if (creds.status != 200)
      throw CredentialsError("Instance metadata credentials answered HTTP " + std::to_string(creds.status));
    Json j = Json::parse(creds.body, nullptr, false);
    if (!j.is_object()) throw CredentialsError("Instance metadata credentials are not JSON");
    // Checked before the keys are read, so the error gives the service's reason instead of
    // complaining about missing keys. A reply without Code is accepted.
    if (auto code = string_member(j, "Code"); !code.empty() && code != "Success")
      throw CredentialsError("Instance metadata credentials are not available (" + code + ")");
    return credentials_from_json(j, "Token", "Instance metadata");
  } catch (const TransportError& e) {
    // The conversion matters to instance_metadata_credentials, which catches only
    // CredentialsError: an unreachable endpoint must count as "no credentials" there.
    throw CredentialsError(std::string("Instance metadata unreachable: ") + e.what());
  }
}

}  // namespace

// The endpoint comes from the environment, then the profile, then the standard address. A failed
// first fetch gives nullptr, since the machine may simply not be an EC2 instance.
std::shared_ptr<CredentialsProvider> instance_metadata_credentials(const CredentialChainContext& ctx) {
  if (env_true(ctx.env, "AWS_EC2_METADATA_DISABLED") || !ctx.transport) return nullptr;
  std::string base = env_or_empty(ctx.env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) {
    if (auto v = ctx.config.get(ctx.profile, "ec2_metadata_service_endpoint")) base = *v;
  }
  if (base.empty()) base = "http://169.254.169.254";
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Outside the try below, so a malformed setting is thrown and not mistaken for a missing
  // endpoint.
  if (!parse_url(base)) throw CredentialsError("The instance metadata endpoint is not an http(s) URL");
  auto fetch = [ctx, base] { return fetch_imds(ctx, base); };
  // Fetched here rather than in the call at the end, so that only this first failure is swallowed;
  // failures in later refreshes go to RefreshingCredentialsProvider.
  Credentials first;
  try {
    first = fetch();
  } catch (const CredentialsError& e) {
    logger("aws.credentials")->debug("No instance metadata credentials: {}", e.what());
    return nullptr;
  }
  return refreshing_or_static("iam-role", std::move(first), fetch, ctx.clock);
}

// ---- credential_process -------------------------------------------------

std::vector<std::string> split_command_line(const std::string& s) {
  // Only quotes, backslashes and blanks are special. Nothing is expanded, so $HOME or a leading ~
  // reaches the program as written.
  std::vector<std::string> words;
  std::string cur;
  // Tells an empty quoted word from no word: a '' b gives three words, the middle one empty, while
  // repeated blanks add none.
  bool have = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (have) words.push_back(cur);
      cur.clear();
      have = false;
    } else if (c == '\'') {
      auto e = s.find('\'', i + 1);
      if (e == std::string::npos) throw CredentialsError("credential_process has an unclosed quote");
      // Text in single quotes is taken literally and joins whatever touches it: a'b c'd is the one
      // word ab cd.
      cur += s.substr(i + 1, e - i - 1);
      have = true;
      // Stops on the closing quote; the loop's own ++i then steps past it.
      i = e;
    } else if (c == '"') {
      have = true;
      for (++i;; ++i) {
        if (i >= s.size()) throw CredentialsError("credential_process has an unclosed quote");
        if (s[i] == '"') break;
        // In double quotes a backslash escapes only these characters; before any other it stays in
        // the word.
        if (s[i] == '\\' && i + 1 < s.size() && std::strchr("\"\\$`\n", s[i + 1])) ++i;
        cur.push_back(s[i]);
      }
    } else if (c == '\\' && i + 1 < s.size()) {
      cur.push_back(s[++i]);
      have = true;
    } else {
      cur.push_back(c);
      have = true;
    }
  }
  if (have) words.push_back(cur);
  return words;
}

// Starts the program without a shell, reads its standard output to the end, then collects its exit
// status. Standard error is not redirected, so its messages appear with ours.
Credentials run_credential_process(const std::string& command_line) {
  const auto argv_s = split_command_line(command_line);
  if (argv_s.empty()) throw CredentialsError("credential_process is empty");
  std::vector<char*> argv;
  // The pointers refer to the strings in argv_s, which must stay alive and unchanged until the
  // spawn; argv itself must end in a null pointer.
  for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as its standard
  // output does not carry the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) throw CredentialsError("credential_process: cannot create a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end has to go, or the read loop would never see end of file after the
  // child exits.
  close(fds[1]);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno. No child
  // exists here, so there is nothing to wait for.
  if (rc != 0) {
    close(fds[0]);
    throw CredentialsError("credential_process '" + argv_s[0] + "' could not be started: " + std::strerror(rc));
  }
  std::string out;
  char buf[4096];
  bool too_big = false;
  while (true) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Beyond the cap the output is still read but dropped, so the child does not block on a full
    // pipe and can exit.
    if (out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
    else too_big = true;
  }
  close(fds[0]);
  int status = 0;
  // Comes after the pipe is drained: waiting first could hang on a child that is itself waiting
  // for room in the pipe. A signal only restarts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output of a failed program is not used, even if it looks complete. Death by a signal is
  // reported as -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw CredentialsError("credential_process '" + argv_s[0] + "' failed with exit status " +
                           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  if (too_big) throw CredentialsError("credential_process '" + argv_s[0] + "' wrote more than 1 MiB");
  return credential_process_output(out, argv_s[0]);
}

// The program's name is used in messages only; its arguments are left out, as they may hold
// secrets.
Credentials credential_process_output(const std::string& output, const std::string& program) {
  Json j = Json::parse(output, nullptr, false);
  if (!j.is_object()) throw CredentialsError("credential_process '" + program + "' did not print a JSON object");
  auto version = j.find("Version");
  // Version must be the JSON integer 1; the string "1" and the number 1.0 are refused.
  if (version == j.end() || !version->is_number_integer() || version->get<int>() != 1)
    throw CredentialsError("credential_process '" + program + "' printed an unsupported Version (expected 1)");
  return credentials_from_json(j, "SessionToken", "credential_process '" + program + "'");
}

// ---- the chain ------------------------------------------------------------

std::shared_ptr<CredentialsProvider> resolve_credential_chain(const CredentialChainContext& ctx) {
  // Returns a provider or throws, never nullptr; DeferredChainProvider relies on that when it uses
  // the result unchecked.
  auto log = logger("aws.credentials");
  // A profile chosen explicitly is not overridden by keys that happen to be in the environment.
  if (!ctx.profile_explicit) {
    if (auto p = environment_credentials(ctx.env)) return p;
  }
  const std::string& name = ctx.profile;
  const IniSection profile = ctx.config.profile(name);
  auto get = [&](const char* k) {
    auto it = profile.find(k);
    return it == profile.end() ? std::string() : it->second;
  };

  // Web identity from the environment (values there win over the profile's).
  const std::string env_token_file = env_or_empty(ctx.env, "AWS_WEB_IDENTITY_TOKEN_FILE");
  const std::string env_role = env_or_empty(ctx.env, "AWS_ROLE_ARN");
  const bool profile_web_identity = !get("role_arn").empty() && !get("web_identity_token_file").empty();
  // A role profile without a token file of its own is settled here, so its source_profile or
  // credential_source wins over web identity variables in the environment.
  if (!get("role_arn").empty() && !profile_web_identity) {
    std::vector<std::string> visited;
    return provider_for_profile(ctx, name, visited);
  }
  if ((!env_token_file.empty() && !env_role.empty()) || profile_web_identity) {
    // Each value falls back separately. With a web identity profile and only AWS_ROLE_ARN in the
    // environment, that role is assumed with the profile's token file.
    const std::string role = env_role.empty() ? get("role_arn") : env_role;
    const std::string file = env_token_file.empty() ? get("web_identity_token_file") : env_token_file;
    std::string session = env_or_empty(ctx.env, "AWS_ROLE_SESSION_NAME");
    if (session.empty()) session = get("role_session_name");
    return web_identity_provider(ctx, role, file, session);
  }
  {
    std::vector<std::string> visited;
    if (auto p = provider_for_profile(ctx, name, visited)) return p;
  }
  // Placed after the profile's keys, so a profile holding both still works, and before the
  // metadata sources, so an SSO profile does not quietly run as the machine's own role.
  if (!get("sso_start_url").empty() || !get("sso_session").empty())
    throw CredentialsError("Profile '" + name +
                           "' uses AWS IAM Identity Center (SSO), which this client cannot sign in with; "
                           "export credentials for it (aws configure export-credentials) instead");
  if (auto p = container_credentials(ctx)) return p;
  if (auto p = instance_metadata_credentials(ctx)) return p;
  log->debug("No credentials found in environment, profile '{}', container or instance metadata", name);
  throw CredentialsError("Unable to locate credentials. You can configure credentials by running \"aws configure\".");
}

DeferredChainProvider::DeferredChainProvider(CredentialChainContext context) : context_(std::move(context)) {}

// Success is kept for the provider's lifetime. The lock is held through the lookup, so threads
// asking together share one.
std::shared_ptr<CredentialsProvider> DeferredChainProvider::resolve() {
  std::lock_guard<std::mutex> lock(mu_);
  if (resolved_) return resolved_;
  // A failure is repeated from memory for a minute, sparing callers the slow lookup: after one at
  // 0 s, a call at 59 s gets the same message and one at 60 s looks again. The steady clock keeps
  // this right when the system time changes.
  if (failure_ && std::chrono::steady_clock::now() - failed_at_ < std::chrono::minutes(1))
    throw CredentialsError(*failure_);
  try {
    resolved_ = resolve_credential_chain(context_);
    logger("aws.credentials")->debug("Using {} credentials", resolved_->source());
    return resolved_;
  } catch (const std::exception& e) {
    // Redacted before it is stored, because the same text is thrown again later.
    failure_ = redact(e.what());
    failed_at_ = std::chrono::steady_clock::now();
    throw CredentialsError(*failure_);
  }
}

// The lock in resolve() is released before the provider's own get() runs, so a slow refresh does
// not hold up source().
Credentials DeferredChainProvider::get() { return resolve()->get(); }

std::shared_ptr<const Credentials> DeferredChainProvider::get_shared() { return resolve()->get_shared(); }

// Does not start a lookup: the result is empty until one has succeeded. It does wait for a lookup
// in progress, which holds the same mutex.
std::string DeferredChainProvider::source() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resolved_ ? resolved_->source() : std::string();
}

}  // namespace aws

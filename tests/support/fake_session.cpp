#include "support/fake_session.hpp"

#include <stdexcept>

namespace quillmere::testing {

namespace {

class FakeClient : public aws::Client {
 public:
  FakeClient(FakeSession* owner, std::shared_ptr<FakeSession> keep, std::string service, std::string region)
      : owner_(owner), keep_(std::move(keep)), service_(std::move(service)), region_(std::move(region)) {}

  const std::string& service() const override { return service_; }
  const std::string& region() const override { return region_; }

  aws::Json call(const std::string& operation, const aws::Json& params) override {
    return owner_->serve(service_, region_, operation, params, 0);
  }

  void paginate_each(const std::string& operation, const aws::Json& params,
                     const std::function<bool(const aws::Json&)>& on_page) override {
    const int n = owner_->page_count(service_, region_, operation);
    for (int i = 0; i < std::max(1, n); ++i) {
      if (!on_page(owner_->serve(service_, region_, operation, params, i))) return;
    }
  }

  std::string generate_presigned_url(const std::string& operation, const aws::Json& params, int expires) override {
    return "https://" + service_ + "." + region_ + ".amazonaws.com/" + operation + "?" + params.dump() +
           "&X-Amz-Expires=" + std::to_string(expires);
  }

 private:
  FakeSession* owner_;
  std::shared_ptr<FakeSession> keep_;
  std::string service_, region_;
};

}  // namespace

FakeSession& FakeSession::reply(const std::string& service, const std::string& region, const std::string& operation,
                                aws::Json r) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[{service, region, operation}] = Entry{{std::move(r)}, nullptr};
  return *this;
}

FakeSession& FakeSession::pages(const std::string& service, const std::string& region, const std::string& operation,
                                std::vector<aws::Json> p) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[{service, region, operation}] = Entry{std::move(p), nullptr};
  return *this;
}

FakeSession& FakeSession::error(const std::string& service, const std::string& region, const std::string& operation,
                                const std::string& code, const std::string& message, int http_status) {
  return handler(service, region, operation, [=](const aws::Json&) -> aws::Json {
    throw aws::ServiceError(code, message, operation, http_status, "fake-request-id");
  });
}

FakeSession& FakeSession::handler(const std::string& service, const std::string& region,
                                  const std::string& operation, Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[{service, region, operation}] = Entry{{}, std::move(h)};
  return *this;
}

std::shared_ptr<aws::Client> FakeSession::client(const std::string& service, const std::string& region) {
  const std::string r = region.empty() ? default_region_ : region;
  {
    std::lock_guard<std::mutex> lock(mu_);
    clients_.emplace_back(service, r);
  }
  std::shared_ptr<FakeSession> keep;
  try {
    keep = shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    // Not owned by a shared_ptr: the caller keeps the session alive.
  }
  return std::make_shared<FakeClient>(this, keep, service, r);
}

const FakeSession::Entry* FakeSession::find(const std::string& service, const std::string& region,
                                            const std::string& operation) const {
  auto it = entries_.find({service, region, operation});
  if (it == entries_.end()) it = entries_.find({service, "*", operation});
  return it == entries_.end() ? nullptr : &it->second;
}

int FakeSession::page_count(const std::string& service, const std::string& region,
                            const std::string& operation) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Entry* e = find(service, region, operation);
  return e ? static_cast<int>(e->pages.size()) : 0;
}

aws::Json FakeSession::serve(const std::string& service, const std::string& region, const std::string& operation,
                             const aws::Json& params, int page) {
  Handler h;
  aws::Json out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({service, region, operation, params});
    const Entry* e = find(service, region, operation);
    if (!e) {
      throw std::logic_error("FakeSession: no reply for " + service + " " + region + " " + operation);
    }
    if (e->handler) {
      h = e->handler;
    } else {
      const size_t i = std::min(static_cast<size_t>(page), e->pages.size() - 1);
      out = e->pages[i];
    }
  }
  if (h) return h(params);
  return out;
}

std::vector<RecordedCall> FakeSession::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

int FakeSession::count(const std::string& service, const std::string& operation) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& c : calls_) {
    if (c.service == service && c.operation == operation) ++n;
  }
  return n;
}

std::vector<std::pair<std::string, std::string>> FakeSession::clients_made() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_;
}

}  // namespace quillmere::testing

// The server's request handling without the network, for tests and fuzzing.
#include "hwrosterd/hwrosterd.h"

#include "server/server.h"
#include "store/store.h"

// line_verbs() and build_info() only set the metrics up; no request handled through this class
// counts in them.
LocalInventory::LocalInventory(std::unique_ptr<Store> store)
    : store_(std::move(store)), metrics_(line_verbs(), build_info()) {}
// Defined here because destroying store_ needs the complete Store type, which hwrosterd.h only
// forward-declares.
LocalInventory::~LocalInventory() = default;

std::unique_ptr<LocalInventory> LocalInventory::open(const std::string& path, std::string& error) {
  StoreOptions options;
  options.threads = false;
  std::unique_ptr<Store> store = open_store(path, options, error);
  if (!store) return nullptr;
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<LocalInventory>(new LocalInventory(std::move(store)));
}

std::string LocalInventory::request(std::string_view received) {
  return answer_request(*store_, received);
}

WebResponse LocalInventory::web(std::string_view method, std::string_view target) {
  // Runs on this thread: the store has no threads of its own here.
  class Captured final : public WebJob {
   public:
    Captured(WebResponse& out, const Metrics& metrics) : out_(out), metrics_(metrics) {}
    void finish() override { out_ = render_web(route, data, &metrics_); }

   private:
    WebResponse& out_;
    const Metrics& metrics_;
  };
  WebResponse response;
  auto job = std::make_unique<Captured>(response, metrics_);
  // False means response already holds the answer, so the unused job is dropped and the store is
  // not asked.
  if (!route_request(method, target, job->route, response)) return response;
  // The job writes through a reference to the local response, so it must have finished before the
  // return below; threads = false in open() is what ensures that.
  store_->submit(std::move(job));
  return response;
}

#include "download/download_client.hpp"

#include <array>
#include <mutex>

namespace tolvdl::download {
namespace {

// curl's share interface locks per data kind; one mutex each keeps unrelated transfers apart.
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->locks[data].unlock();
}

}  // namespace

std::expected<DownloadClient, std::string> build_download_client() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto* locks = new ShareLocks;
  CURLSH* share = curl_share_init();
  if (share == nullptr) {
    delete locks;
    return std::unexpected(std::string("curl_share_init failed"));
  }
  std::shared_ptr<CURLSH> connections(share, [locks](CURLSH* s) {
    curl_share_cleanup(s);
    delete locks;
  });
  for (CURLSHcode code : {curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share),
                          curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share),
                          curl_share_setopt(share, CURLSHOPT_USERDATA, locks),
                          curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT),
                          curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS)}) {
    if (code != CURLSHE_OK) return std::unexpected(std::string(curl_share_strerror(code)));
  }
  DownloadClient client;
  client.connections = std::move(connections);
  return client;
}

void apply_download_client(const DownloadClient& client, CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_USERAGENT, client.user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(client.connect_limit.count() * 1000));
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(client.idle_limit.count()));
  if (client.connections) curl_easy_setopt(handle, CURLOPT_SHARE, client.connections.get());
}

}  // namespace tolvdl::download

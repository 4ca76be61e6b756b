#include "meeting_flow/spool_upload.h"

namespace tovren::meeting_flow {

void start_spool_upload(const app_core::AppStatePtr&, app_core::SpoolSessionMeta) {}
boost::asio::awaitable<void> run_spool_upload(app_core::AppStatePtr, app_core::DesktopConfig, app_core::SpoolSessionMeta,
                                              api_client::UploadOptions) {
  co_return;
}
std::uint8_t upload_progress_percent(std::uint64_t, std::uint64_t) { return 0; }
void report_upload_progress(const UploadProgressContext&, std::uint64_t, std::uint64_t) {}
api_client::UploadProgress upload_progress_reporter(const app_core::AppStatePtr&, std::string) { return {}; }
boost::asio::awaitable<void> clear_done_notice_later(app_core::AppStatePtr) { co_return; }
boost::asio::awaitable<void> delete_remote_meeting_task(api_client::HttpClients, app_core::DesktopConfig, std::string) {
  co_return;
}
DropImportProgressGuard::~DropImportProgressGuard() {}

}  // namespace tovren::meeting_flow

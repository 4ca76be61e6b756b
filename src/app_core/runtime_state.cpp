#include "app_core/runtime_state.h"

namespace tovren::app_core {

std::string_view context_hint(FocusedAppCategory c) {
  switch (c) {
    case FocusedAppCategory::General:
      return "general";
    case FocusedAppCategory::Code:
      return "code";
    case FocusedAppCategory::Email:
      return "email";
    case FocusedAppCategory::Chat:
      return "chat";
    case FocusedAppCategory::Document:
      return "document";
  }
  return "general";
}

void store_loaded_workspace(RuntimeState& rs, WorkspaceBootstrap loaded) {
  rs.workspace = std::move(loaded);
  rs.workspace_load_failure.reset();
}

const UploadProgressView& shown_upload_progress(const RuntimeState& rs) {
  if (rs.import_progress.active && (rs.import_reported_last || !rs.upload_progress.active)) return rs.import_progress;
  return rs.upload_progress;
}

}  // namespace tovren::app_core

#pragma once
// The meeting spool folder: creation, metadata writes, upload marking, deletion and crash recovery.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/spool_meta.h"
#include "audio_engine/wav.h"

namespace tovren::app_core {

std::filesystem::path ensure_spool_dir(const std::filesystem::path& data_dir);
std::filesystem::path spool_wav_path(const std::filesystem::path& spool_dir, std::string_view id);
std::filesystem::path spool_meta_path(const std::filesystem::path& spool_dir, std::string_view id);

void write_spool_meta(const std::filesystem::path& spool_dir, const SpoolSessionMeta& meta);
audio_engine::CrashSafeAudioSpool create_spool_session(const std::filesystem::path& spool_dir, std::string title,
                                                       std::string provider_name, std::uint32_t sample_rate,
                                                       std::uint16_t channels);
void mark_spool_uploaded(const std::filesystem::path& spool_dir, std::string_view id, std::string_view remote_id);
void delete_spool_files(const std::filesystem::path& spool_dir, std::string_view id) noexcept;

// Sessions whose writer is open in this process. The writer marks itself; a scan never touches them.
void set_spool_session_active(std::string_view id, bool active);
bool is_spool_session_active(std::string_view id);

// `active_session_id`: the session being recorded right now, left alone by the scan (sessions with an open
// writer in this process are left alone as well).
std::vector<SpoolSessionMeta> recover_spool_sessions(const std::filesystem::path& spool_dir,
                                                     std::string_view active_session_id = {});

}  // namespace tovren::app_core

#include "dispatch/app_permissions.hpp"

#include <algorithm>

namespace bv::dispatch {

namespace {

// Every command the front end can call, in byte order of the name.
constexpr std::array<std::string_view, kCommandCount> kCommandNames = {
    "account_service_address", "audio_default_input_name", "autostart_set", "autostart_state", "capability_probe",
    "capture_permission_status", "capture_screenshot", "capture_session_choose_device",
    "capture_session_devices", "capture_session_mic_name", "capture_session_start", "capture_session_status", "capture_session_stop",
    "capture_session_take_failures", "desktop_account_data_bytes", "desktop_limits", "desktop_notify_remote_start",
    "desktop_platform_info", "desktop_quit", "desktop_remove_account_data", "desktop_set_remote_start_ready",
    "desktop_set_theme",
    "desktop_take_crash_count", "desktop_take_crash_reports", "desktop_take_webview_teardowns",
    "desktop_wipe_local_data", "device_ensure_key_pair", "device_hostname", "device_reset_key",
    "device_sign", "disk_encryption_status", "egress_summary", "export_save", "folder_file_issues", "folder_grant_create",
    "folder_grant_dry_run", "folder_grant_list", "folder_grant_revoke", "folder_grant_set_cloud_read",
    "folder_hard_files", "folder_later_cancel", "folder_later_hold", "folder_later_list", "folder_masked_files", "folder_pick", "folder_set_cloud_reading",
    "gate_transcript_repair", "index_bundle_begin", "index_bundle_finish", "index_bundle_forget",
    "index_bundle_part", "index_bundle_synced_files", "index_bundle_synced_list", "kept_cloud_file",
    "kept_cloud_finish", "kept_cloud_image", "kept_cloud_plan", "kept_file_read", "kept_get", "kept_list",
    "kept_ocr_finish", "kept_ocr_idle", "kept_ocr_next", "kept_ocr_page_image", "kept_ocr_page_layout",
    "kept_ocr_prepared_page", "kept_put", "kept_remove", "kept_remove_all", "keychain_heads_up_done",
    "keychain_heads_up_needed", "keychain_prepare", "keychain_try_again", "linux_lean_flag", "list_displays", "list_egress_ledger",
    "live_compact_window_close", "live_compact_window_open", "live_compact_window_set_click_through",
    "live_compact_window_set_on_top", "live_compact_window_state", "live_compact_window_update",
    "live_session_checkpoint", "live_session_checkpoint_drop", "live_session_end_mark", "live_session_recover", "live_session_runs",
    "live_shortcut_available",
    "live_shortcut_raise_main", "live_shortcuts_release", "live_shortcuts_set",
    "live_start_check", "local_ai_engine_retry", "local_ai_engine_status", "local_best_passage",
    "local_retrieval_search", "mic_diagnosis", "models_download_again", "models_prefetch_start",
    "models_state", "models_want_answer_check", "note_list", "note_pin", "note_put", "note_remove",
    "note_remove_unreadable", "note_unreadable",
    "open_privacy_settings", "originals_cached", "originals_cached_bytes", "originals_forget_base",
    "originals_get", "originals_open_in_app", "originals_opens_in_app", "originals_pin", "originals_pinned", "originals_put",
    "originals_save_copy", "platform_support", "power_low_battery", "practice_asked_questions",
    "practice_feedback", "practice_note_questions", "practice_session_file_feedback",
    "practice_session_file_questions", "practice_voice_available", "practice_voice_speak",
    "practice_voice_stop", "practice_weak_spots", "private_session_apply_retention",
    "private_session_delete", "private_session_delete_all", "private_session_get", "private_session_list",
    "private_session_save", "record_egress_event", "restart_mic_capture", "retrieval_set_account",
    "sealed_elsewhere", "sealed_elsewhere_remove", "session_file_read", "session_files_forget", "session_files_index", "session_token_clear",
    "session_token_load", "session_token_store", "sound_check_play", "sound_probe_read", "sound_probe_start", "sound_probe_stop", "sound_settings_available",
    "speech_model_cancel", "speech_model_download", "speech_model_state", "transcript_bridge_idle_seconds",
    "transcript_bridge_is_active", "transcript_bridge_is_paused", "transcript_bridge_levels",
    "transcript_bridge_mark_activity", "transcript_bridge_pause", "transcript_bridge_prewarm",
    "transcript_bridge_provide_cloud_socket", "transcript_bridge_resume",
    "transcript_bridge_set_cloud_allowed", "transcript_bridge_start", "transcript_bridge_stats",
    "transcript_bridge_stop", "update_check", "update_download", "update_install", "update_prefs_get",
    "update_prefs_set", "update_ready",
};

// The commands of the "localhost" capability, in the order setup grants them.
constexpr std::array<std::string_view, kLocalhostCommandCount> kLocalhostPermissions = {
    "allow-update-check", "allow-update-download", "allow-update-install", "allow-update-ready",
    "allow-update-prefs-get", "allow-update-prefs-set", "allow-device-hostname",
    "allow-device-ensure-key-pair", "allow-device-sign", "allow-device-reset-key",
    "allow-desktop-platform-info", "allow-folder-pick", "allow-folder-grant-dry-run",
    "allow-folder-grant-create", "allow-folder-grant-list", "allow-session-files-index",
    "allow-session-files-forget", "allow-folder-hard-files", "allow-folder-masked-files",
    "allow-folder-file-issues", "allow-folder-grant-revoke", "allow-kept-file-read",
    "allow-session-file-read", "allow-folder-grant-set-cloud-read", "allow-retrieval-set-account",
    "allow-kept-cloud-plan", "allow-kept-cloud-image", "allow-kept-cloud-file", "allow-kept-cloud-finish",
    "allow-folder-set-cloud-reading", "allow-index-bundle-begin", "allow-index-bundle-part",
    "allow-index-bundle-finish", "allow-index-bundle-forget", "allow-index-bundle-synced-list",
    "allow-index-bundle-synced-files", "allow-local-retrieval-search", "allow-local-best-passage",
    "allow-local-ai-engine-status", "allow-local-ai-engine-retry", "allow-platform-support",
    "allow-speech-model-state", "allow-speech-model-download", "allow-speech-model-cancel",
    "allow-capability-probe", "allow-record-egress-event", "allow-list-egress-ledger",
    "allow-capture-session-start", "allow-capture-session-stop", "allow-capture-session-take-failures",
    "allow-live-session-runs", "allow-sound-probe-start", "allow-sound-probe-read",
    "allow-sound-probe-stop", "allow-audio-default-input-name", "allow-capture-session-mic-name",
    "allow-mic-diagnosis", "allow-restart-mic-capture", "allow-capture-screenshot", "allow-list-displays",
    "allow-live-shortcuts-set", "allow-live-shortcuts-release", "allow-live-shortcut-available",
    "allow-live-shortcut-raise-main", "allow-transcript-bridge-start", "allow-transcript-bridge-prewarm",
    "allow-live-start-check", "allow-linux-lean-flag", "allow-transcript-bridge-stop",
    "allow-transcript-bridge-is-active", "allow-transcript-bridge-stats", "allow-transcript-bridge-levels",
    "allow-desktop-take-webview-teardowns", "allow-desktop-take-crash-count",
    "allow-desktop-take-crash-reports", "allow-gate-transcript-repair",
    "allow-transcript-bridge-idle-seconds", "allow-transcript-bridge-mark-activity",
    "allow-transcript-bridge-pause", "allow-transcript-bridge-resume", "allow-transcript-bridge-is-paused",
    "allow-transcript-bridge-provide-cloud-socket", "allow-transcript-bridge-set-cloud-allowed",
    "allow-private-session-save", "allow-private-session-list", "allow-private-session-get",
    "allow-private-session-delete", "allow-private-session-delete-all",
    "allow-private-session-apply-retention", "allow-practice-asked-questions",
    "allow-practice-note-questions", "allow-practice-weak-spots", "allow-practice-feedback",
    "allow-practice-session-file-questions", "allow-practice-session-file-feedback",
    "allow-practice-voice-available", "allow-practice-voice-speak", "allow-practice-voice-stop",
    "allow-desktop-wipe-local-data", "allow-desktop-set-remote-start-ready",
    "allow-desktop-notify-remote-start", "allow-desktop-remove-account-data",
    "allow-desktop-account-data-bytes", "allow-egress-summary", "allow-models-state",
    "allow-models-prefetch-start", "allow-models-download-again", "allow-models-want-answer-check",
    "allow-live-compact-window-open", "allow-live-compact-window-close",
    "allow-live-compact-window-set-on-top", "allow-live-compact-window-set-click-through",
    "allow-live-compact-window-update", "allow-live-compact-window-state", "allow-capture-permission-status",
    "allow-open-privacy-settings", "allow-autostart-state", "allow-autostart-set", "allow-originals-put",
    "allow-originals-get", "allow-originals-cached", "allow-originals-forget-base",
    "allow-originals-cached-bytes", "allow-originals-pin", "allow-originals-pinned",
    "allow-originals-open-in-app", "allow-originals-save-copy", "allow-kept-put", "allow-kept-list",
    "allow-kept-get", "allow-kept-remove", "allow-kept-remove-all", "allow-note-put", "allow-note-list",
    "allow-note-pin", "allow-note-remove", "allow-disk-encryption-status", "allow-power-low-battery",
    "allow-account-service-address", "allow-desktop-quit", "allow-note-unreadable",
    "allow-note-remove-unreadable", "allow-desktop-limits", "allow-desktop-set-theme",
    "allow-live-session-checkpoint", "allow-live-session-checkpoint-drop", "allow-live-session-end-mark",
    "allow-live-session-recover",
    "allow-sound-check-play", "allow-capture-session-devices", "allow-capture-session-choose-device",
    "allow-capture-session-status", "allow-sealed-elsewhere", "allow-sealed-elsewhere-remove",
    "allow-sound-settings-available", "allow-export-save", "allow-folder-later-hold",
    "allow-folder-later-list", "allow-folder-later-cancel", "allow-originals-opens-in-app",
};

constexpr std::string_view kSessionTokenPermissions[] = {
    "allow-session-token-store",      "allow-session-token-load",     "allow-session-token-clear",
    "allow-keychain-heads-up-needed", "allow-keychain-heads-up-done", "allow-keychain-prepare",
    "allow-keychain-try-again",
};

constexpr std::string_view kKeptOcrReaderPermissions[] = {
    "allow-kept-ocr-next",     "allow-kept-ocr-page-image",       "allow-kept-ocr-page-layout",
    "allow-kept-ocr-prepared-page", "allow-kept-ocr-finish",    "allow-kept-ocr-idle",
    "allow-live-session-runs", "allow-power-low-battery",
};

// The shell's own calls that the main and compact windows may make.
constexpr std::string_view kShellPermissions[] = {
    "core:app:allow-version",
    "core:event:allow-listen",
    "core:event:allow-unlisten",
};

std::vector<std::string> strings(std::span<const std::string_view> items) {
  return {items.begin(), items.end()};
}

}  // namespace

std::span<const std::string_view> command_names() { return kCommandNames; }

std::span<const std::string_view> localhost_command_permissions() { return kLocalhostPermissions; }

bool is_command_name(std::string_view name) {
  return std::binary_search(kCommandNames.begin(), kCommandNames.end(), name);
}

webview_shell::ManifestMap app_manifests() {
  webview_shell::ManifestMap map = webview_shell::shell_manifests();
  map.emplace(std::string(webview_shell::kAppManifestKey), webview_shell::command_manifest(kCommandNames));
  return map;
}

std::vector<webview_shell::WindowCapability> app_capabilities() {
  std::vector<std::string> localhost = strings(kLocalhostPermissions);
  for (auto p : kShellPermissions) localhost.emplace_back(p);
  return {
      {"localhost", "", true, {}, {"main", "live-compact"}, {}, std::move(localhost)},
      {"session-token", "", true, {}, {"main"}, {}, strings(kSessionTokenPermissions)},
      {"kept-ocr-reader", "", true, {}, {"kept-ocr"}, {}, strings(kKeptOcrReaderPermissions)},
  };
}

bv::Result<void> add_app_capabilities(webview_shell::PermissionAuthority& authority) {
  for (const auto& capability : app_capabilities()) {
    if (auto added = authority.add_capability(capability); !added) return added;
  }
  return {};
}

}  // namespace bv::dispatch

#include "desktop/live_session.hpp"

#include "desktop/app.hpp"
#include "private-stores/session_checkpoints.hpp"

namespace bv::desktop {

LiveSessionState::LiveSessionState(const webview_shell::StateRegistry& state)
    : capture_(state.try_state<CaptureSession>()),
      bridge_(state.try_state<TranscriptBridge>()),
      records_(state.try_state<private_stores::SessionCheckpoints>()) {}

bool LiveSessionState::recording() const {
  return capture_ && capture_->is_active() && bridge_ && bridge_->is_active();
}

LiveLook LiveSessionState::look() const {
  if (!recording()) return LiveLook::Idle;
  if (bridge_->is_paused()) return LiveLook::Paused;
  if (capture_->records_nothing()) return LiveLook::NoSound;
  return LiveLook::Recording;
}

bool LiveSessionState::runs() const { return (capture_ && capture_->is_active()) || (bridge_ && bridge_->is_active()); }

bool LiveSessionState::under_way() const { return runs() || (records_ && records_->keeps_under_way()); }

}  // namespace bv::desktop

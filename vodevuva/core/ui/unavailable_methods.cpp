#include "core/ui/ui_methods.h"
#include "protocol/names.h"

namespace qm {

namespace {

using nlohmann::json;
namespace m = ipc::method;

json noChat(UiCall& call) { return call.fail("conversations are not available in this build"); }

}  // namespace

// Subsystems this build does not carry: each request still gets its one clear answer.
void addUnavailableUiMethods(UiMethods& table) {
  table.addEach({m::kChatList, m::kChatNew, m::kChatHistory, m::kChatEvents, m::kChatSend, m::kChatAttach,
                 m::kChatAttachment, m::kChatDetach, m::kChatCancel, m::kChatDelete},
                RunMode::Inline, noChat);
}

}  // namespace qm

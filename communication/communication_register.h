#pragma once

namespace quendal {

// Installs the chat tab (Host::Tab "chat") and the chat's services for
// the dashboard:
//   "chat.tab"            std::function<QWidget*()>                   the built tab or nullptr
//   "chat.feed"           std::function<QVariantList()>               the newest 30 messages, oldest first
//                         (records with username, message, channel, timestamp)
//   "chat.switch_channel" std::function<void(const QString&)>
//   "chat.current_channel" std::function<QString()>
//   "chat.display_name"   std::function<QString(const QString&)>
// The tab calls the service "dashboard.load_chat" (std::function<void()>)
// 300 ms after its feed changed, when someone installed it.
void register_communication();

} // namespace quendal

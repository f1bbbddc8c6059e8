#pragma once

namespace quendal {

// The windows "EmailSend", "MailSend" and "SMSSend".
void register_send_windows();

} // namespace quendal

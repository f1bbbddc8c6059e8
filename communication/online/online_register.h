#pragma once

namespace quendal {

// The settings page "rezeption" and the window "OnlineReplyDialog".
void register_online_reception();

} // namespace quendal

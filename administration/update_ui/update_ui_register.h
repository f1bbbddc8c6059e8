#pragma once

namespace quendal {

// The update dialog (window and start-up offer) and the settings page "Updates".
void register_update_ui();

} // namespace quendal

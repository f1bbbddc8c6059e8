#pragma once

namespace quendal {

// The settings page "fax" and the window "VoicemailDialog".
void register_fax_settings();

} // namespace quendal

#pragma once

namespace quendal {

// The settings pages "admin", "permissions" and "usergroups".
void register_user_administration();

} // namespace quendal

#pragma once

namespace quendal {

// The core's own windows that its hosts open through the registry: the
// connection dialogs. Call once at start-up, like every subsystem's.
void register_core();

} // namespace quendal

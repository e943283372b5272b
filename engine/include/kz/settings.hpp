// The program's session defaults.
#pragma once

namespace libtorrent {

struct settings_pack;

// Writes the program's defaults into `p`: the values that differ from the
// engine's own.
void program_default_settings(settings_pack& p);

}  // namespace libtorrent

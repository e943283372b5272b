// The downloader's own version and the values it shares with the deployment
// that serves it: the configuration file announces a version that is
// compared with this one, and the registry keeps it to notice an upgrade.
#pragma once

// Compared with the configuration file's "DownLoaderVersion" item and stored
// as the registry value "Version".
#define DOWNLOADER_VERSION L"1.0.0.34803"

// The identifier of the program's own swarm in the BitTorrent handshake
// (at most 19 bytes). Every peer and seeder of the deployment uses it.
#define DOWNLOADER_PROTOCOL_ID "KZDownloaderSwarm"

// The introducer host of the UDP NAT traversal, registered after the kernel
// has started.
#define DOWNLOADER_INTRODUCER_HOST "127.0.0.1"
#define DOWNLOADER_INTRODUCER_PORT 8080

static_assert(sizeof(DOWNLOADER_PROTOCOL_ID) - 1 <= 19,
              "the handshake's protocol field holds 19 bytes");

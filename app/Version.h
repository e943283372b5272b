// The downloader's own version: the configuration file announces a version
// that is compared with this one, and the registry keeps it to notice an
// upgrade. The values shared with the deployment (protocol identifier,
// introducer host) are build settings, in the generated Deployment.h.
#pragma once

// Compared with the configuration file's "DownLoaderVersion" item and stored
// as the registry value "Version".
#define DOWNLOADER_VERSION L"1.0.0.34803"

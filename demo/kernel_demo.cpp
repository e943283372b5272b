// Downloads a generated package through the transfer kernel on 127.0.0.1:
// the console seeder (kz_seeder.exe, a second process) seeds it, and this
// process adds its .torrent with KZBT_Downloader_Initialize, polls state,
// progress and speed the way the application does, and verifies the bytes.
//
//   kz_demo [megabytes]

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "KZBT.h"
#include "hole_host.hpp"
#include "loopback.hpp"
#include "process.hpp"

using namespace std::chrono_literals;

// Returns 2 for a bad size argument, 1 for a failed step and 0 once the bytes are verified. The
// steps depend on their order: the torrent must be on disk before the seeder starts, the seeder
// must be seeding before the download is timed, and the kernel must be started before a task is
// added.
int main(int argc, char** argv) {
    // Unbuffered, so progress shows at once even when the output is piped.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // strtol gives 0 for text that is not a number, so the range check below rejects that as well.
    const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 64;
    if (mib <= 0 || mib > 4096) {
        std::fprintf(stderr, "usage: kz_demo [megabytes 1..4096]\n");
        return 2;
    }
    // The kernel of this process stays on the loopback interface.
    SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1");

    const auto root = kztest::fresh_temp_dir("demo");
    std::printf("generating a %ld MiB package in %s\n", mib, root.u8string().c_str());
    // Widened before multiplying: long has 32 bits on Windows, and 4096 MiB is 4294967296 bytes.
    const std::int64_t total = static_cast<std::int64_t>(mib) * 1024 * 1024;
    // The last file takes the remainder, so the sizes add up to total whatever the divisions round
    // off; 64 MiB gives 8, 32 and 24 MiB.
    const auto package = kztest::make_package(
        root / "seed", "DemoGame",
        {{"setup.exe", total / 8}, {"data/game1.pak", total / 2},
         {"data/game2.pak", total - total / 8 - total / 2}});
    const int seedPort = kztest::free_tcp_port(1);
    const int trackerPort = kztest::free_tcp_port(1);
    // The announce URL is part of the torrent, so the tracker port is chosen first; the seeder
    // gets the same port on its command line.
    const auto torrentBytes = kztest::make_torrent(
        package, 256 * 1024, "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce");
    const auto torrent = root / "DemoGame.torrent";
    {
        // Binary mode keeps newline translation from altering the torrent's bytes, and the block
        // closes the file before the seeder is started on it.
        std::ofstream out(torrent, std::ios::binary);
        out.write(torrentBytes.data(), static_cast<std::streamsize>(torrentBytes.size()));
    }

    const std::wstring log = (root / "seeder.log").wstring();
    // The paths are quoted because a temporary folder's path may contain spaces.
    kztest::ChildProcess seeder(kztest::program_dir() + L"kz_seeder.exe",
                                L"\"" + torrent.wstring() + L"\" \"" +
                                    (root / "seed").wstring() + L"\" " +
                                    std::to_wstring(seedPort) + L" " +
                                    std::to_wstring(trackerPort) + L" 900",
                                log);
    if (!seeder.running()) {
        std::fprintf(stderr, "cannot start kz_seeder.exe\n");
        return 1;
    }
    std::printf("seeder process checking the package (127.0.0.1:%d)\n", seedPort);
    // The seeder is another process, so its log is what tells when it is ready.
    if (!kztest::wait_for(
            [&] { return kztest::read_text(log).find("seeding") != std::string::npos; }, 300s)) {
        std::fprintf(stderr, "the seeder did not start seeding:\n%s\n",
                     kztest::read_text(log).c_str());
        return 1;
    }
    std::printf("seeder is seeding\n");

    KZBT_StartupParam param{};
    // Eleven ports are asked for because the range includes both ends: 50000 would give 50000 to
    // 50010.
    param.startPort = static_cast<uint16_t>(kztest::free_tcp_port(11));
    param.endPort = static_cast<uint16_t>(param.startPort + 10);
    if (!KZBT_Startup(param, "KZBT private swarm")) {
        std::fprintf(stderr, "the kernel could not listen on 127.0.0.1:%u-%u\n",
                     param.startPort, param.endPort);
        return 1;
    }
    // The introducer host of the deployment: a stand-in on 127.0.0.1,
    // registered as the application does after a successful start.
    kztest::HoleHost introducer(0, std::chrono::seconds(900));
    introducer.set_auto_introduce(true);
    // Not fatal: if the host is not up or is not registered, the download goes on without it.
    if (introducer.ok() && KZBT_AddHoleServer("127.0.0.1", introducer.port()))
        std::printf("introducer host on 127.0.0.1:%u\n", introducer.port());
    const auto down = root / "down";
    const std::wstring status = (root / "DemoGame.twbt").wstring();
    const KZBT_HANDLE h =
        KZBT_Downloader_Initialize(torrent.wstring().c_str(), down.wstring().c_str(),
                                   status.c_str(), 1, FALSE, FALSE, 0, nullptr, TRUE, TRUE);
    if (!h) {
        std::fprintf(stderr, "KZBT_Downloader_Initialize failed\n");
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    // The -1 in lastState makes the first poll print. lastPct alone would not, since -1 / 5 is 0,
    // the same as for 0 %.
    int lastPct = -1, lastState = -1;
    // An error state ends the wait too, so done only means that it did not time out; the state is
    // read again below to tell success from failure.
    const bool done = kztest::wait_for(
        [&] {
            const int s = KZBT_Downloader_GetState(h);
            return s == KZBT_STATE_FINISHED || s == KZBT_STATE_SEEDING ||
                   s == KZBT_STATE_ERROR;
        },
        600s,
        [&] {
            const int state = KZBT_Downloader_GetState(h);
            const int pct = static_cast<int>(KZBT_Downloader_GetProgress(h));
            // Prints when the state changes or progress enters another 5 % step: 12 to 14 prints
            // nothing, 14 to 15 does.
            if (pct / 5 != lastPct / 5 || state != lastState) {
                lastPct = pct;
                lastState = state;
                std::printf("state %d  %3d%%  %6.1f MiB/s  %lld of %llu bytes\n", state, pct,
                            KZBT_Downloader_GetDownloadSpeed(h) / 1048576.0,
                            static_cast<long long>(KZBT_Downloader_GetDownloadedBytes(h)),
                            static_cast<unsigned long long>(KZBT_Downloader_GetTotalFileSize(h)));
            }
        });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int state = KZBT_Downloader_GetState(h);
    if (!done || state == KZBT_STATE_ERROR) {
        std::fprintf(stderr, "the download did not complete (state %d)\n", state);
        return 1;
    }
    KZBT_DownloaderInfo info;
    std::memset(&info, 0, sizeof info);
    KZBT_GetDownloaderInfo(h, &info);
    std::printf("state %d after %.1f s (%.1f MiB/s on average); info-hash %s, %d pieces of %d KiB\n",
                state, seconds, total / 1048576.0 / (seconds > 0 ? seconds : 1), info.infoHash,
                info.numPieces, info.pieceLength / 1024);
    // The last use of h; the state and info are read before it.
    KZBT_Downloader_Release(h, FALSE);
    // Ended before the folder is removed, as Windows can refuse to delete files that a process
    // holds open.
    seeder.terminate();
    introducer.stop();
    std::printf("introducer host: %zu keep-alives, %zu introduction requests\n",
                introducer.keepalives().size(), introducer.requests().size());

    std::string why;
    // Compares the download with the generated package itself, so success does not rest on the
    // kernel's reported state.
    if (!kztest::same_tree(package, down / "DemoGame", &why)) {
        std::fprintf(stderr, "verification failed: %s\n", why.c_str());
        return 1;
    }
    std::printf("download complete; %lld bytes verified against the package\n",
                static_cast<long long>(total));
    std::error_code ec;
    // With the error_code overload a failed removal does not throw, and the exit code stays 0. The
    // failure returns above skip this, which leaves the folder and seeder.log for inspection.
    std::filesystem::remove_all(root, ec);
    std::printf("done\n");
    return 0;
}

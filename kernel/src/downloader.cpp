/*
 * Loads .torrent metadata, starts downloads in the libtorrent session and turns the engine's
 * status into the figures callers read. A Torrent is filled once, from a file or a buffer, and
 * shares its torrent_info with each download made from it. CreateDownloader settles the folder and
 * status file, takes over resume data that fits, adds the torrent and enters the new Downloader in
 * the map under mapLock. From then on the Downloader works through its torrent handle: Status
 * fetches and caps a snapshot, and GetInfo hands that one snapshot to the other getters so that
 * their figures agree.
 */
#include "kernel.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/read_resume_data.hpp>

#include <kz/code_page.hpp>
#include <kz/resume_file.hpp>

namespace kzbt {

// ---- strings ---------------------------------------------------------------

std::string WideToUtf8(const std::wstring& text) {
    // The conversion call reports failure for a length of zero, so empty text is answered here.
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    // An explicit input length makes the call write no terminator, so exactly n bytes are filled;
    // the spare one is cut off by the resize below.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                        nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Same two passes as WideToUtf8: the first call only measures, the second fills. Text that cannot
// be measured comes back empty, so callers cannot tell a failure from empty input.
static std::wstring ToWide(const std::string& text, UINT codePage) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n) + 1, L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::wstring Utf8ToWide(const std::string& text) { return ToWide(text, CP_UTF8); }
std::wstring AnsiToWide(const std::string& text) { return ToWide(text, CP_ACP); }

std::wstring TrimTrailing(std::wstring text, const wchar_t* characters) {
    const auto last = text.find_last_not_of(characters);
    // With "a//" and "/" the last kept index is 0 and erasing starts at 1, leaving "a". Text made
    // up only of the given characters gives npos and is erased whole.
    text.erase(last == std::wstring::npos ? 0 : last + 1);
    return text;
}

bool RenameTorrentRootFolder(lt::torrent_info& info, const std::string& newRoot) {
    // the engine renames the root folder of metadata from peers the same way
    return lt::rename_root_folder(info, newRoot);
}

// ---- Torrent ---------------------------------------------------------------

bool Torrent::Load(const wchar_t* path, int reserved) {
    // A Torrent takes metadata once; a second load is refused instead of replacing data that
    // downloads may already share.
    if (torrentInfo || !path) return false;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    // Accepts 1 byte to 50 MiB (52428800). The upper bound also keeps the size within the DWORD
    // that ReadFile takes.
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 1 || size.QuadPart > 52428800) {
        CloseHandle(file);
        return false;
    }
    std::vector<char> buffer(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    const BOOL ok = ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read,
                             nullptr);
    CloseHandle(file);
    // A short read counts as a failure, so a truncated buffer never reaches the parser.
    if (!ok || read != buffer.size()) return false;
    if (!LoadFromBuffer(buffer.data(), buffer.size(), reserved)) return false;
    // Set only after a successful parse. CreateDownloader compares it with the status path to keep
    // the .torrent from being overwritten; a torrent loaded straight from a buffer sets no path.
    loadedPath = path;
    return true;
}

bool Torrent::LoadFromBuffer(const char* bytes, std::size_t count, int) {
    if (torrentInfo || !bytes || count == 0) return false;
    lt::error_code ec;
    auto info = std::make_shared<lt::torrent_info>(
        lt::span<char const>(bytes, static_cast<std::ptrdiff_t>(count)), ec, lt::from_span);
    if (ec) return false;
    // Assigned only once parsing has succeeded, so after a failed load the object is still empty
    // and can be loaded again.
    torrentInfo = std::move(info);
    return true;
}

int Torrent::Release() {
    // The new count is kept in a local because the member is gone after the delete. A return of 0
    // tells the caller that the object no longer exists.
    const int left = --refCount;
    if (left == 0) delete this;
    return left;
}

const std::wstring& Torrent::GetName() {
    // Converted on the first call that finds metadata, then kept. The returned reference points
    // into this object and lasts no longer than it does.
    if (cachedName.empty() && torrentInfo) cachedName = Utf8ToWide(torrentInfo->name());
    return cachedName;
}

// ---- BTKernel::CreateDownloader ---------------------------------------------

namespace {

// The whole content of a status file, when it is readable and not too large.
bool ReadStatusFile(const std::wstring& path, std::vector<char>& bytes) {
    std::error_code ec;
    const std::filesystem::path p(path);
    const auto size = std::filesystem::file_size(p, ec);
    // Sizes from 1 to 8000000 bytes are accepted; a missing file sets ec and ends here as well.
    if (ec || size == 0 || size > 8000000) return false;
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    bytes.resize(static_cast<std::size_t>(size));
    // Reading fewer bytes than the measured size sets the stream's fail state and gives false,
    // though the vector has already been resized by then.
    return static_cast<bool>(in.read(bytes.data(), static_cast<std::streamsize>(size)));
}

// The resume data of a status file when it is the program's record of this
// torrent and fits it.
bool ReadResumeData(const std::wstring& path, const lt::torrent_info& ti,
                    lt::add_torrent_params& params) {
    std::vector<char> bytes;
    if (!ReadStatusFile(path, bytes)) return false;
    lt::error_code ec;
    lt::add_torrent_params fromResume = lt::read_status_file_data(bytes, ec, ti);
    if (ec) return false;
    // The caller's params are replaced as a whole, and only on success; after a failure they keep
    // their defaults. Fields the caller wants to set itself must therefore be set after this call.
    params = std::move(fromResume);
    return true;
}

// Holds a critical section for the life of the object.
class MapLockHold {
public:
    explicit MapLockHold(CRITICAL_SECTION& lock) : lock_(lock) { EnterCriticalSection(&lock_); }
    ~MapLockHold() { LeaveCriticalSection(&lock_); }
    MapLockHold(const MapLockHold&) = delete;
    MapLockHold& operator=(const MapLockHold&) = delete;

private:
    CRITICAL_SECTION& lock_;
};

// True when two paths name the same file, however each is spelled.
bool SameFile(const std::wstring& a, const std::wstring& b) {
    const auto identify = [](const std::wstring& p, BY_HANDLE_FILE_INFORMATION& info) {
        // No access rights are requested and all sharing is allowed, so a file that is in use
        // elsewhere can still be identified. The backup flag lets directories be opened too.
        HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        const BOOL ok = GetFileInformationByHandle(h, &info);
        CloseHandle(h);
        return ok != 0;
    };
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    // Volume serial and file index identify the file itself, so two hard links to it count as the
    // same. If either path cannot be opened, for instance a status file not written yet, the
    // spelled-out paths are compared below.
    if (identify(a, ia) && identify(b, ib))
        return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
               ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
    const auto full = [](const std::wstring& p) {
        const DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
        if (n == 0) return p;
        std::wstring out(n, L'\0');
        const DWORD m = GetFullPathNameW(p.c_str(), n, &out[0], nullptr);
        // The measuring call counts the terminator, while a successful second call does not, so m
        // is below n. Otherwise the result is emptied, and an empty first path never counts as a
        // match.
        out.resize(m < n ? m : 0);
        for (auto& c : out)
            if (c == L'/') c = L'\\';
        return out;
    };
    const std::wstring fa = full(a), fb = full(b);
    // The ordinal comparison ignores case, so "C:\A.kzbt" matches "c:\a.kzbt".
    return !fa.empty() &&
           CompareStringOrdinal(fa.c_str(), static_cast<int>(fa.size()), fb.c_str(),
                                static_cast<int>(fb.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Downloader* BTKernel::CreateDownloader(Torrent* torrent, const wchar_t* saveFolder,
                                       const wchar_t* statusFilePath, int storageMode,
                                       bool paused, const wchar_t* rootFolderName,
                                       bool seedMode, bool privateProtocol,
                                       bool compressedPieces,
                                       const std::vector<int>* pieceStates,
                                       const std::vector<int>* completeFiles) {
    if (!saveFolder || !torrent || !torrent->torrentInfo) return nullptr;
    // Leaves one closing backslash: "D:/get/" becomes "D:/get" and then "D:/get\". The default
    // status path and save_path both rely on that ending.
    const std::wstring folder = TrimTrailing(TrimTrailing(saveFolder, L"/"), L"\\") + L"\\";
    {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(folder), ec);
    }
    // A null or empty path selects the default: folder "D:\get\" and name "pack" give
    // "D:\get\pack.kzbt". The name is read before the rename below, so this call's rootFolderName
    // does not affect it.
    const std::wstring statusPath = statusFilePath && *statusFilePath
                                        ? std::wstring(statusFilePath)
                                        : folder + torrent->GetName() + L".kzbt";
    // The status file is rewritten at every save, through a temporary file
    // beside it: neither may be the .torrent itself.
    if (!torrent->loadedPath.empty() && (SameFile(statusPath, torrent->loadedPath) ||
                                         SameFile(statusPath + L".tmp", torrent->loadedPath)))
        return nullptr;
    // Changes the torrent_info that the Torrent itself holds, so the new root stays even if
    // creation fails later. It has to come before the resume data is read against that same
    // object.
    if (rootFolderName)
        RenameTorrentRootFolder(*torrent->torrentInfo, WideToUtf8(rootFolderName));

    // Declared outside the try so that the handler can delete the object if entering it in the map
    // throws; deleting null does nothing.
    Downloader* created = nullptr;
    try {
        lt::add_torrent_params params;
        // Only the program's own record of this torrent is taken, and only
        // when it fits the torrent; otherwise the files are checked in full.
        if (!statusPath.empty()) {
            std::error_code fec;
            if (std::filesystem::exists(std::filesystem::path(statusPath), fec)) {
                ReadResumeData(statusPath, *torrent->torrentInfo, params);
            } else if (!fec) {
                // A write that ended before its rename left only the
                // temporary file: when it is whole, it is the status file.
                const std::wstring temp = statusPath + L".tmp";
                // The temporary file takes the status name only after it has parsed. Without the
                // replace flag the move cannot overwrite an existing status file, and if it fails
                // the params already read are still used.
                if (ReadResumeData(temp, *torrent->torrentInfo, params))
                    MoveFileExW(temp.c_str(), statusPath.c_str(), MOVEFILE_WRITE_THROUGH);
            }
        }
        // These assignments follow the resume step because a successful read replaces params
        // entirely; the caller's arguments must win over what was recorded.
        params.ti = torrent->torrentInfo;
        params.save_path = WideToUtf8(folder);
        params.storage_mode = static_cast<lt::storage_mode_t>(storageMode);
        // libtorrent's default flags include paused and auto_managed, and resume data can carry
        // flags of its own. Clearing them first lets the seedMode and paused arguments alone
        // decide.
        params.flags &= ~(lt::torrent_flags::seed_mode | lt::torrent_flags::paused |
                          lt::torrent_flags::auto_managed);
        if (seedMode) params.flags |= lt::torrent_flags::seed_mode;
        if (paused) params.flags |= lt::torrent_flags::paused;
        // Adding a torrent the session already has then gives an error instead of the existing
        // handle, which would leave two Downloaders driving one torrent.
        params.flags |= lt::torrent_flags::duplicate_is_error;
        params.use_custom_protocol = privateProtocol;
        params.compress_pieces = compressedPieces;
        params.status_file_path = statusPath;
        params.piece_states = pieceStates ? *pieceStates : std::vector<int>{};
        params.complete_files = completeFiles ? *completeFiles : std::vector<int>{};

        // A download with a complete status file finishes as soon as the
        // engine has it, and the alert thread hands the finished alert to
        // the download it finds in the map: the map stays locked from
        // before the add until the download is in it.
        MapLockHold hold(mapLock);
        lt::error_code ec;
        lt::torrent_handle handle = session->add_torrent(std::move(params), ec);
        if (ec || !handle.is_valid()) return nullptr;
        handle.force_reannounce();

        created = new Downloader(handle, statusPath, folder);
        // The object's own address serves as its handle value. On an exception the lock is
        // released by unwinding before the handler runs.
        downloaders[reinterpret_cast<KZBT_HANDLE>(created)] = created;
        return created;
    } catch (...) {
        delete created;
        return nullptr;
    }
}

// ---- Downloader ------------------------------------------------------------

Downloader::Downloader(lt::torrent_handle handle, std::wstring status, std::wstring save)
    : torrentHandle(std::move(handle)),
      statusFilePath(std::move(status)),
      savePath(std::move(save)) {
    InitializeCriticalSection(&infoLock);
}

Downloader::~Downloader() { DeleteCriticalSection(&infoLock); }

// An invalid handle or an engine exception yields a default status, so callers get zeros and no
// error instead of an exception.
lt::torrent_status Downloader::Status() {
    try {
        if (torrentHandle.is_valid()) {
            lt::torrent_status st = torrentHandle.status();
            KeepWithinTheSize(st);
            return st;
        }
    } catch (...) {
    }
    return lt::torrent_status{};
}

// The engine counts each finished block of a piece that is not complete yet
// as a whole block, the last block of the package too, which is shorter:
// while the last piece is incomplete, its count of bytes done can stand up to
// a block above the package's size. No figure of ours goes past the size.
void Downloader::KeepWithinTheSize(lt::torrent_status& st) {
    // The status holds only a weak reference, which is empty until metadata is known; there is no
    // size to cap against then.
    const auto ti = st.torrent_file.lock();
    if (!ti) return;
    const std::int64_t size = ti->total_size();
    // With a size of 100000 and 16384-byte blocks, seven counted blocks make 114688, which is cut
    // to 100000. The wanted count is capped by total_wanted, which is smaller when some files are
    // not selected.
    st.total_done = std::min(st.total_done, size);
    st.total_wanted_done = std::min(st.total_wanted_done, st.total_wanted);
    st.progress = std::min(st.progress, 1.0f);
    st.progress_ppm = std::min(st.progress_ppm, 1000000);
}

bool Downloader::HasMetadata() {
    // Only a positive answer is remembered; until then each call asks the engine again. Since the
    // flag stays set when the handle later goes invalid, GetInfo still tests the pointer it
    // fetches.
    if (!metadataKnown) {
        try {
            if (torrentHandle.is_valid() && torrentHandle.torrent_file()) metadataKnown = true;
        } catch (...) {
        }
    }
    return metadataKnown;
}

int Downloader::GetState(const lt::torrent_status* snapshot) {
    const lt::torrent_status st = snapshot ? *snapshot : Status();
    int code = KZBT_STATE_QUEUED;
    bool pausedApplies = false;
    if (torrentHandle.is_valid()) {
        // The cast to int lets the bare values 0 and 6 stand as cases beside the engine's named
        // states.
        switch (static_cast<int>(st.state)) {
        case 0: code = KZBT_STATE_QUEUED; break;  // queued for checking
        case lt::torrent_status::checking_files: code = KZBT_STATE_CHECKING; break;
        case lt::torrent_status::downloading_metadata:
            code = KZBT_STATE_DOWNLOADING_METADATA;
            break;
        case lt::torrent_status::downloading: code = KZBT_STATE_DOWNLOADING; break;
        case lt::torrent_status::finished: code = KZBT_STATE_FINISHED; break;
        case lt::torrent_status::seeding: code = KZBT_STATE_SEEDING; break;
        case 6: code = KZBT_STATE_ALLOCATING; break;  // allocating
        case lt::torrent_status::checking_resume_data: code = KZBT_STATE_CHECKING; break;
        default: code = KZBT_STATE_QUEUED; break;
        }
        // Queued, checking and allocating keep their own code even while the torrent's paused flag
        // is set.
        pausedApplies = code == KZBT_STATE_DOWNLOADING_METADATA ||
                        code == KZBT_STATE_DOWNLOADING || code == KZBT_STATE_FINISHED ||
                        code == KZBT_STATE_SEEDING;
    }
    return ApplyErrorState(code, pausedApplies, st);
}

int Downloader::ApplyErrorState(int code, bool pausedApplies,
                                const lt::torrent_status& st) const {
    // An error outranks both paused and the engine's state. With an invalid handle and no
    // snapshot, the default status has no error and the result stays queued.
    if (st.errc) return KZBT_STATE_ERROR;
    if (pausedApplies && torrentHandle.is_valid() && (st.flags & lt::torrent_flags::paused))
        return KZBT_STATE_PAUSED;
    return code;
}

void Downloader::GetPeerCounts(int* numPeers, int* numComplete, int* numIncomplete,
                               int* numSeeds, int* totalSeeds, int* totalPeers,
                               const lt::torrent_status* snapshot) {
    // An invalid handle reports six zeros, even when a snapshot was passed.
    int values[6] = {};
    if (torrentHandle.is_valid()) {
        const lt::torrent_status st = snapshot ? *snapshot : Status();
        values[0] = st.num_peers;
        values[1] = st.num_complete;
        values[2] = st.num_incomplete;
        values[3] = st.num_seeds;
        values[4] = st.num_seeds + st.list_seeds;
        values[5] = st.num_peers + st.list_peers;
    }
    int* outs[6] = {numPeers, numComplete, numIncomplete, numSeeds, totalSeeds, totalPeers};
    // Callers pass null for figures they do not need.
    for (int i = 0; i < 6; ++i)
        if (outs[i]) *outs[i] = values[i];
}

int Downloader::CountInterestingPeers() {
    std::vector<lt::peer_info> peers;
    try {
        if (torrentHandle.is_valid()) torrentHandle.get_peer_info(peers);
    } catch (...) {
        return 0;
    }
    int count = 0;
    // Counts the peers we want pieces from, not those that want ours.
    for (const auto& p : peers)
        if (p.flags & lt::peer_info::interesting) ++count;
    return count;
}

void Downloader::GetInfo(KZBT_DownloaderInfo* info) {
    // Fetched once and passed on, so state, counts and progress describe the same moment. The peer
    // list is a separate query and can differ slightly.
    const lt::torrent_status st = Status();
    info->state = GetState(&st);
    info->interestingPeers = CountInterestingPeers();
    info->reserved = infoReserved;
    GetPeerCounts(&info->numPeers, &info->numComplete, &info->numIncomplete, &info->numSeeds,
                  &info->totalSeeds, &info->totalPeers, &st);
    info->progress = st.progress * 100.0f;
    const double factor = 1.15;  // the speed factor of the record
    // A rate of 1001 gives 1151.15 and is stored as 1151, as the cast drops the fraction.
    info->downloadSpeed = static_cast<int32_t>(st.download_payload_rate * factor);
    info->uploadSpeed = static_cast<int32_t>(st.upload_payload_rate * factor);
    info->wastedBytes = st.total_failed_bytes + st.total_redundant_bytes;
    info->downloadedBytes = st.total_done;
    info->uploadedBytes = st.total_payload_upload;
    // Everything that depends on metadata is cleared first, so the record is fully filled even
    // when no torrent_info is available.
    info->percentDone = 0.0f;
    info->totalSize = 0;
    info->numPieces = 0;
    info->pieceLength = 0;
    std::memset(info->infoHash, 0, sizeof info->infoHash);
    std::shared_ptr<const lt::torrent_info> ti;
    if (HasMetadata()) {
        try {
            ti = torrentHandle.torrent_file();
        } catch (...) {
        }
    }
    if (ti) {
        const std::int64_t total = ti->total_size();
        info->totalSize = total;
        // Share of the whole package: 250 of 1000 bytes gives 25. The progress field above is the
        // engine's own figure and can differ from it, for example when only some files are wanted.
        info->percentDone =
            total > 0 ? static_cast<float>(static_cast<double>(st.total_done) / total * 100.0)
                      : 0.0f;
        info->numPieces = ti->num_pieces();
        // Piece 0 has the full piece length unless it is the only piece, in which case this is its
        // actual, possibly shorter size.
        info->pieceLength = ti->num_pieces() > 0 ? ti->piece_size(lt::piece_index_t{0}) : 0;
        const auto hash = ti->info_hashes().v1;
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator lands at index 40, so the field needs 41 bytes. The unsigned cast keeps a
        // byte such as 0xab from being sign-extended and printed as "ff".
        for (int i = 0; i < 20; ++i)
            std::snprintf(info->infoHash + 2 * i, 3, "%02x",
                          static_cast<unsigned char>(hash[i]));
    }
}

}  // namespace kzbt

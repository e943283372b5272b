// Child processes and free ports for tests and the demo (Windows).
#pragma once

#include <string>

namespace kztest {

// A program started with CreateProcessW; it is ended (TerminateProcess on
// its own handle) when the object goes away and it still runs.
class ChildProcess {
public:
    // Starts `exe` with `args` (one command-line text), its output and errors
    // written to `log_file` (none when empty). Check running() for success.
    ChildProcess(const std::wstring& exe, const std::wstring& args,
                 const std::wstring& log_file = std::wstring());
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const;
    // Waits up to `ms` for the end; gives the exit code or -1 on time-out.
    int wait(unsigned ms);
    void terminate();

private:
    void* process_ = nullptr;
};

// The folder of the running program, with a trailing backslash.
std::wstring program_dir();

// A TCP port on 127.0.0.1 that was free a moment ago; with `count` > 1 the
// first of that many consecutive free ports.
int free_tcp_port(int count = 1);

// The whole text of a file (empty when it cannot be read).
std::string read_text(const std::wstring& path);

}  // namespace kztest

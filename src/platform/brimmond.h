// Named system notifications with a 64-bit state, shared by every process of the device.
//
// A name carries two things: a state (a 64-bit number that any process may set and read) and a
// stream of posts (events without payload). Posting does not change the state and setting the
// state does not post; a publisher that wants observers to look at a new state does both.
//
// Tokens are small positive integers, valid for the instance that issued them until cancel().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/queue.h"

namespace svx::platform {

inline constexpr const char* kSVXNotifyErrorDomain = "SVXNotifyErrorDomain";

enum class NotifyErrorCode : std::int64_t {
    InvalidName = 1,   // empty, or longer than kMaxNotifyNameLength bytes
    InvalidToken = 2,  // never issued by this instance, or already cancelled
    IOError = 3,       // the backing store could not be read or written
};

inline constexpr std::size_t kMaxNotifyNameLength = 512;

class Brimmond {
  public:
    using DispatchHandler = std::function<void(int token)>;

    virtual ~Brimmond() = default;

    // The process's instance: the file-backed one, unless a test installed another.
    static Brimmond& shared();
    // Replaces what shared() returns; nullptr restores the file-backed instance. Call before the
    // code under test takes its reference, and reset it when the test ends.
    static void setSharedForTesting(std::shared_ptr<Brimmond> instance);

    // A token for polling with check().
    virtual Result<int> registerCheck(std::string_view name) = 0;
    // True the first time it is called for a token, and afterwards whenever the name was posted
    // since the previous check.
    virtual Result<bool> check(int token) = 0;
    // Calls the handler on `queue` each time the name is posted after this returns (two posts in
    // quick succession may arrive as one call). The queue must outlive the registration.
    virtual Result<int> registerDispatch(std::string_view name, Queue& queue, DispatchHandler handler) = 0;
    // Ends a registration of either kind. After it returns, no new call of its handler starts.
    virtual Result<void> cancel(int token) = 0;

    virtual Result<void> post(std::string_view name) = 0;
    // The state of the token's name (0 until someone sets it).
    virtual Result<void> setState(int token, std::uint64_t state) = 0;
    virtual Result<std::uint64_t> getState(int token) = 0;

    // What a publisher does to have observers look at a new state: sets the state of the token's
    // name (when it has a token) and posts `name`.
    struct Publication {
        std::optional<int> token;
        std::uint64_t state = 0;
        std::string_view name;
    };
    // Applies every publication in order, each as setState then post would; a failure does not
    // stop the others, and the first one is returned.
    virtual Result<void> publish(std::span<const Publication> publications);

  protected:
    static Error makeError(NotifyErrorCode code, std::string description);
    // The error for a name that may not be used, or nothing when it is acceptable.
    static std::optional<Error> checkName(std::string_view name);
};

// The cross-process implementation: one 16-byte file per name in a shared directory holding the
// state and a post counter, and inotify on that directory to see other processes' posts (and
// this process's own). Writers (processes of the directory's user) serialize on a lock file that
// only that user can open, and replace a record by renaming a new file over it; readers, of any
// user, take no lock and always read one whole record. So no other user can hold a lock that a
// call here waits for.
class FileBrimmond final : public Brimmond {
  public:
    // Uses <runtime directory>/notify.
    FileBrimmond();
    explicit FileBrimmond(std::filesystem::path directory);
    ~FileBrimmond() override;
    FileBrimmond(const FileBrimmond&) = delete;
    FileBrimmond& operator=(const FileBrimmond&) = delete;

    // The file (inside the directory) that holds a name. Names come from anywhere, so the file
    // name is an escaping that never holds '/', never starts with '.', and stays short: bytes
    // other than letters, digits, '_', '-' and '.' become "%XX" behind an "n_" prefix, and
    // a name whose escaping would be too long becomes "h_" followed by its SHA-256 in hex.
    static std::string fileNameForName(std::string_view name);

    const std::filesystem::path& directory() const;

    Result<int> registerCheck(std::string_view name) override;
    Result<bool> check(int token) override;
    Result<int> registerDispatch(std::string_view name, Queue& queue, DispatchHandler handler) override;
    Result<void> cancel(int token) override;
    Result<void> post(std::string_view name) override;
    Result<void> setState(int token, std::uint64_t state) override;
    // Under one writer lock, a name's state and post in one record.
    Result<void> publish(std::span<const Publication> publications) override;
    Result<std::uint64_t> getState(int token) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

// The same semantics in memory, for unit tests of other components: posts are delivered with
// async() on the registration's queue, so under a ManualDispatcher they run in runUntilIdle().
// Unlike the file-backed one it never coalesces posts.
class InProcessBrimmond final : public Brimmond {
  public:
    InProcessBrimmond();
    ~InProcessBrimmond() override;
    InProcessBrimmond(const InProcessBrimmond&) = delete;
    InProcessBrimmond& operator=(const InProcessBrimmond&) = delete;

    Result<int> registerCheck(std::string_view name) override;
    Result<bool> check(int token) override;
    Result<int> registerDispatch(std::string_view name, Queue& queue, DispatchHandler handler) override;
    Result<void> cancel(int token) override;
    Result<void> post(std::string_view name) override;
    Result<void> setState(int token, std::uint64_t state) override;
    Result<std::uint64_t> getState(int token) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace svx::platform

/*
 * Implements the device bookkeeping that the simulated drivers share: path matching, issuing and
 * releasing handles, request checks, injected failures and requests that pend until cancelled. The
 * platform boundary reaches open, owns, close, cancel_io and complete_cancelled directly. A
 * driver's own I/O control, such as the virtual adapter driver's, runs check_request, then
 * injected_failure, then leave_pending when the result is ERROR_IO_PENDING, all under mutex_.
 * cancel_io only marks requests and complete_cancelled finishes them later at the wait, so an
 * OVERLAPPED record is touched across several calls.
 */
#include "simulated_device.h"

#include <algorithm>
#include <cwctype>

namespace simhost
{
// For example, "input" with size 8 and expected 4 gives "input length 8, expected 4".
std::string size_text(const char* what, DWORD size, DWORD expected)
{
    return std::string(what) + " length " + std::to_string(size) + ", expected " + std::to_string(expected);
}

// Input is checked before output, so when both lengths are wrong only the input mismatch is
// reported.
std::string check_sizes(DWORD in_size, DWORD expected_in, DWORD out_size, DWORD expected_out)
{
    if (in_size != expected_in)
        return size_text("input", in_size, expected_in);
    if (out_size != expected_out)
        return size_text("output", out_size, expected_out);
    return {};
}

// Only the caller's path is upper-cased, so path_ must be stored in upper case. A shorter path
// fails at its terminator, which differs from the stored character there; a longer one fails the
// final check because its character at i is not the terminator.
bool simulated_device::is_device_path(const wchar_t* path) const
{
    if (path == nullptr)
        return false;
    std::size_t i = 0;
    for (; path_[i] != L'\0'; ++i)
        if (static_cast<wchar_t>(std::towupper(path[i])) != path_[i])
            return false;
    return path[i] == L'\0';
}

HANDLE simulated_device::open(const wchar_t* path)
{
    std::lock_guard lock(mutex_);
    // present() is called with mutex_ held, so an override must not lock mutex_ again.
    if (!present() || !is_device_path(path)) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Pre-increment makes the first handle handle_base_ + 4; with the base 0x4C560000 that is
    // 0x4C560004, then 0x4C560008. reset_device leaves next_ alone, so a value is not issued twice
    // in one process.
    HANDLE device = reinterpret_cast<HANDLE>(handle_base_ + 4 * ++next_);
    open_.push_back(device);
    return device;
}

bool simulated_device::owns(HANDLE device) const
{
    std::lock_guard lock(mutex_);
    return std::find(open_.begin(), open_.end(), device) != open_.end();
}

BOOL simulated_device::close(HANDLE device)
{
    std::lock_guard lock(mutex_);
    // Only the open list loses the handle; a stale mark stays, which is harmless because the value
    // is never reissued.
    const auto found = std::find(open_.begin(), open_.end(), device);
    if (found == open_.end()) {
        record_violation("close of a handle that is not an open device");
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    open_.erase(found);
    return TRUE;
}

std::size_t simulated_device::open_device_count() const
{
    std::lock_guard lock(mutex_);
    return open_.size();
}

void simulated_device::fail_next(DWORD code, DWORD error, unsigned times)
{
    std::lock_guard lock(mutex_);
    // A second call for the same code replaces the earlier error and count instead of adding to
    // them; times 0 stores an entry that never fires.
    failures_[code] = {error, times};
}

DWORD simulated_device::check_request(HANDLE device, const void* in, DWORD in_size, const void* out, DWORD out_size,
                                      const OVERLAPPED* overlapped, std::string& violation) const
{
    // Ownership is checked first, so a closed handle is reported as invalid even when other
    // arguments are also wrong; after that only the first broken rule is recorded, and a missing
    // record hides bad buffers.
    if (std::find(open_.begin(), open_.end(), device) == open_.end()) {
        violation = "I/O control on a handle that is not an open device";
        return ERROR_INVALID_HANDLE;
    }
    if (overlapped == nullptr)
        violation = "no OVERLAPPED record for the overlapped device";
    else if ((in_size != 0 && in == nullptr) || (out_size != 0 && out == nullptr))
        violation = "null buffer with a non-zero length";
    // A non-empty violation always comes with a non-zero error, and a passing call leaves both
    // empty; io_control relies on this.
    return violation.empty() ? NO_ERROR : ERROR_INVALID_PARAMETER;
}

std::optional<DWORD> simulated_device::injected_failure(DWORD code)
{
    auto found = failures_.find(code);
    // With fail_next(code, error, 2) the first call returns error and leaves 1, the second returns
    // error and erases the entry, and the third finds nothing.
    if (found == failures_.end() || found->second.second == 0)
        return std::nullopt;
    const DWORD error = found->second.first;
    if (--found->second.second == 0)
        failures_.erase(found);
    return error;
}

void simulated_device::reset_device()
{
    open_.clear();
    stale_.clear();
    failures_.clear();
    // Pending requests are dropped without being completed, so their records keep the pending
    // status and an unsignalled event.
    pending_.clear();
}

void simulated_device::leave_pending(HANDLE device, OVERLAPPED* overlapped)
{
    // The record reads as pending and its event is reset, so neither a poll nor a wait sees an
    // earlier completion of the same record.
    overlapped->Internal = STATUS_PENDING;
    ::ResetEvent(overlapped->hEvent);
    pending_.push_back({device, overlapped, false});
}

BOOL simulated_device::cancel_io(HANDLE device, OVERLAPPED* overlapped)
{
    std::lock_guard lock(mutex_);
    bool found = false;
    // A null handle matches every pending request, including those of handles closed since, and a
    // null record matches every record of the handle; requests that are already marked still count
    // as found.
    for (pending_request& request : pending_)
        if ((device == nullptr || request.device == device) && (overlapped == nullptr || request.overlapped == overlapped)) {
            request.cancelled = true;
            found = true;
        }
    if (found)
        return TRUE;
    ::SetLastError(ERROR_NOT_FOUND);
    return FALSE;
}

void simulated_device::complete_cancelled(HANDLE device, OVERLAPPED* overlapped)
{
    constexpr ULONG_PTR status_cancelled = 0xC0000120; // read as ERROR_OPERATION_ABORTED
    std::lock_guard lock(mutex_);
    // Only a cancelled request with exactly this handle and record completes; it is removed, so a
    // second wait finds nothing. Uncancelled requests stay pending.
    std::erase_if(pending_, [&](const pending_request& request) {
        if (!request.cancelled || request.device != device || request.overlapped != overlapped)
            return false;
        overlapped->Internal = status_cancelled;
        overlapped->InternalHigh = 0;
        ::SetEvent(overlapped->hEvent);
        return true;
    });
}

void simulated_device::make_open_handles_stale()
{
    // stale_ only grows until reset_device, so a handle stays stale after it is closed and after
    // the device comes back.
    stale_.insert(stale_.end(), open_.begin(), open_.end());
}

bool simulated_device::stale(HANDLE device) const
{
    return std::find(stale_.begin(), stale_.end(), device) != stale_.end();
}
} // namespace simhost

// The virtual adapter driver's device and its I/O controls.
#include "virtnet_api.h"

#include <cwchar>
#include <iterator>

#include "event_handle.h"
#include "platform.h"

virtnet_api::virtnet_api()
{
    // The four extra characters hold the "\\.\" prefix, so even a device_name_ that fills its
    // MAX_PATH buffer still fits along with its terminator.
    wchar_t path[MAX_PATH + 4];
    std::swprintf(path, std::size(path), L"\\\\.\\%ls", device_name_);
    virtnet_device_ = netaccess::platform::open_device(path);
    // When the open fails, no event is made, and every I/O control then returns false without
    // reaching the driver.
    if (virtnet_device_ == INVALID_HANDLE_VALUE)
        return;
    // A manual-reset event, created unsignaled, that every io_control passes to the driver through
    // overlapped_.
    overlapped_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped_.hEvent != nullptr)
        event_ok_ = 1;
}

virtnet_api::~virtnet_api()
{
    // The destructor and explicit callers share close_device. Since it resets the handle, an
    // earlier explicit close turns this call into a no-op.
    close_device();
    if (overlapped_.hEvent != nullptr)
        ::CloseHandle(overlapped_.hEvent);
}

void virtnet_api::close_device() noexcept
{
    if (virtnet_device_ != INVALID_HANDLE_VALUE)
        netaccess::platform::close_device(virtnet_device_);
    // The handle is reset even when no close was needed, so a second call never closes the same
    // handle twice.
    virtnet_device_ = INVALID_HANDLE_VALUE;
}

bool virtnet_api::io_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size)
{
    if (virtnet_device_ == INVALID_HANDLE_VALUE)
        return false;
    // A request the driver leaves pending makes DeviceIoControl return FALSE, so it counts as a
    // failure here. bytes_returned_ and overlapped_ are reused by every call.
    return netaccess::platform::device_io_control(virtnet_device_, code, in, in_size, out,
                                                  out_size, &bytes_returned_, &overlapped_) != FALSE;
}

bool virtnet_api::get_adapter_list(virtnet_adapter_list& list)
{
    return io_control(virtnet::ioctl::get_adapter_list, nullptr, 0, &list, sizeof(list));
}

bool virtnet_api::activate_adapter(std::uint32_t adapter_id)
{
    return io_control(virtnet::ioctl::activate_adapter, &adapter_id, sizeof(adapter_id), nullptr, 0);
}

bool virtnet_api::deactivate_adapter(std::uint32_t adapter_id)
{
    return io_control(virtnet::ioctl::deactivate_adapter, &adapter_id, sizeof(adapter_id), nullptr,
                      0);
}

bool virtnet_api::report_statistics(const virtnet_statistics& statistics)
{
    // Copied into a local because io_control takes a non-const input pointer.
    virtnet_statistics record = statistics;
    return io_control(virtnet::ioctl::report_statistics, &record, sizeof(record), nullptr, 0);
}

std::optional<bool> virtnet_api::answers_adapter_list()
{
    if (virtnet_device_ == INVALID_HANDLE_VALUE)
        return false;
    // It has its own event and OVERLAPPED rather than the shared overlapped_, so the wait below
    // can only be ended by this one request.
    const rimcap::unique_event event = rimcap::make_manual_reset_event();
    if (!event)
        return std::nullopt;
    virtnet_adapter_list list{};
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD returned = 0;
    if (netaccess::platform::device_io_control(virtnet_device_, virtnet::ioctl::get_adapter_list, nullptr, 0, &list,
                                               sizeof(list), &returned, &overlapped))
        return true;
    if (::GetLastError() != ERROR_IO_PENDING)
        return false;
    // The request is cancelled and then waited for with bWait TRUE. Otherwise the driver could
    // still write into list and overlapped after they leave the stack. The result of the wait is
    // ignored.
    netaccess::platform::cancel_io_ex(virtnet_device_, &overlapped);
    netaccess::platform::get_overlapped_result(virtnet_device_, &overlapped, &returned, TRUE);
    // A pending request counts as an answer, whatever the cancelled request ended with.
    return true;
}

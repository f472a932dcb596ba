/*
 * Builds an XImage whose pixels lie in a System V shared memory segment mapped by both this
 * process and the X server. Creation goes from image to segment, local mapping and server attach.
 * An early return leaves the half-built object to the destructor, which undoes only the steps that
 * were reached.
 */
#include "platform/x_shared_image.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>

#include <X11/Xutil.h>

#include "platform/x_error_trap.hpp"

namespace platform {

Result<std::unique_ptr<XSharedImage>> XSharedImage::create(Display* display, Visual* visual,
                                                           unsigned depth, std::uint32_t width,
                                                           std::uint32_t height) {
    auto shared = std::unique_ptr<XSharedImage>(new XSharedImage(display));
    XErrorTrap trap(display);
    shared->image_ =
        XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &shared->info_, width, height);
    if (shared->image_ == nullptr) {
        return fail("XShmCreateImage failed");
    }
    const std::size_t bytes = static_cast<std::size_t>(shared->image_->bytes_per_line) * height;
    shared->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shared->info_.shmid < 0) {
        return Error{"shmget failed", errno};
    }
    void* address = shmat(shared->info_.shmid, nullptr, 0);
    // Removed now, the segment lives until both sides detach, even if this process dies.
    shmctl(shared->info_.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) {
        return Error{"shmat failed", errno};
    }
    shared->info_.shmaddr = static_cast<char*>(address);
    shared->image_->data = shared->info_.shmaddr;
    shared->info_.readOnly = False;
    if (!XShmAttach(display, &shared->info_)) {
        return fail("XShmAttach failed");
    }
    // XShmAttach only sends a request; a refusal comes back later as an X error, which take()
    // waits for. Only then may attached_ be set, since the destructor detaches on it.
    if (auto failure = trap.take()) {
        return fail(failure->describe());
    }
    shared->attached_ = true;
    return shared;
}

XSharedImage::~XSharedImage() {
    if (attached_) {
        // The trap settles the connection as this block ends, so the server has handled the detach
        // before the mapping goes.
        XErrorTrap trap(display_);
        XShmDetach(display_, &info_);
    }
    if (image_ != nullptr) {
        image_->data = nullptr;  // the segment is not Xlib's to free
        XDestroyImage(image_);
    }
    if (info_.shmaddr != nullptr) {
        shmdt(info_.shmaddr);
    }
}

}  // namespace platform

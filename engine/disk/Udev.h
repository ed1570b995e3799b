#pragma once
// libudev for the disk layer: a device's sysfs attributes and udev properties, and the block devices of
// the machine. The attributes come from sysfs through libudev, so they hold in a container where no
// udev daemon runs; the properties (serial numbers of USB disks among them) need udev's database and
// are simply absent without it.

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

struct udev;
struct udev_device;

namespace gptmend {

struct UdevDeviceUnref {
    void operator()(udev_device* device) const;
};
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeviceUnref>;

// One udev context for a run of lookups; a context is not to be shared between threads.
class Udev {
public:
    Udev();
    ~Udev();
    Udev(const Udev&) = delete;
    Udev& operator=(const Udev&) = delete;

    // The block device with number device; null when there is none (or no context).
    UdevDevicePtr BlockDevice(dev_t device) const;
    // The block devices of the given devtype ("disk", "partition"), under parent where one is given,
    // sorted by their kernel name.
    std::vector<UdevDevicePtr> BlockDevices(const char* devtype, udev_device* parent = nullptr) const;

private:
    udev* udev_;
};

// The first line of a sysfs attribute of device ("size", "device/model") without its trailing blanks;
// "" when it is absent or unreadable.
std::string SysAttr(udev_device* device, const char* name);
// A udev property of device ("ID_SERIAL"); "" when udev has none.
std::string Property(udev_device* device, const char* name);
// The kernel's name ("sda"), its device number, its sysfs folder.
std::string SysName(udev_device* device);
dev_t DevNum(udev_device* device);
std::string SysPath(udev_device* device);

}  // namespace gptmend

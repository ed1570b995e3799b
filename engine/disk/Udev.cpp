/*
 * Looks up block devices through libudev and hands them out as owning pointers, then reads their
 * details into plain values. A failed context or lookup shows up as a null pointer or an empty
 * list, not as an exception. The free functions accept a null device and answer "" or 0, so a
 * lookup's result can go straight into them.
 */
#include "disk/Udev.h"

#include <algorithm>
#include <cstring>
#include <libudev.h>

namespace gptmend {

void UdevDeviceUnref::operator()(udev_device* device) const { udev_device_unref(device); }

Udev::Udev() : udev_(udev_new()) {}

Udev::~Udev() { udev_unref(udev_); }

UdevDevicePtr Udev::BlockDevice(dev_t device) const {
    if (!udev_) return nullptr;
    // 'b' matters: block and character devices number themselves separately.
    return UdevDevicePtr(udev_device_new_from_devnum(udev_, 'b', device));
}

std::vector<UdevDevicePtr> Udev::BlockDevices(const char* devtype, udev_device* parent) const {
    std::vector<UdevDevicePtr> devices;
    if (!udev_) return devices;
    udev_enumerate* walk = udev_enumerate_new(udev_);
    if (!walk) return devices;
    udev_enumerate_add_match_subsystem(walk, "block");
    // The parent itself matches too, so the devtype test below is what drops a disk when its
    // partitions are asked for.
    if (parent) udev_enumerate_add_match_parent(walk, parent);
    if (udev_enumerate_scan_devices(walk) == 0) {
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(walk)) {
            // Null if the device vanished since the scan.
            UdevDevicePtr device(udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry)));
            const char* type = device ? udev_device_get_devtype(device.get()) : nullptr;
            if (type && std::strcmp(type, devtype) == 0) devices.push_back(std::move(device));
        }
    }
    // The entries belong to walk, so it is released after the loop.
    udev_enumerate_unref(walk);
    // Sorted by name as the kernel lists them in /sys/block, whatever bus each hangs on.
    std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return SysName(a.get()) < SysName(b.get()); });
    return devices;
}

std::string SysAttr(udev_device* device, const char* name) {
    const char* value = device ? udev_device_get_sysattr_value(device, name) : nullptr;
    std::string text = value ? value : "";
    // Without a newline find gives npos, which erase would throw on; min turns it into size(),
    // erasing nothing.
    text.erase(std::min(text.find('\n'), text.size()));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string Property(udev_device* device, const char* name) {
    const char* value = device ? udev_device_get_property_value(device, name) : nullptr;
    return value ? value : "";
}

std::string SysName(udev_device* device) {
    const char* name = device ? udev_device_get_sysname(device) : nullptr;
    return name ? name : "";
}

dev_t DevNum(udev_device* device) { return device ? udev_device_get_devnum(device) : 0; }

std::string SysPath(udev_device* device) {
    const char* path = device ? udev_device_get_syspath(device) : nullptr;
    return path ? path : "";
}

}  // namespace gptmend

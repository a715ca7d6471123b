// Register mappings tied to a device's managed resources: undone when the
// driver detaches, or earlier by the matching unmap.
#pragma once

#include <asm/io.h>
#include <zelvo/device.h>
#include <zelvo/ioport.h>

namespace zelvo {

// Maps a physical range uncached (the two behave alike): the cookie, or
// null when the record cannot be had or the range cannot be mapped.
void __iomem* devm_ioremap(device* dev, resource_size_t offset, unsigned long size);
void __iomem* devm_ioremap_nocache(device* dev, resource_size_t offset, unsigned long size);
// Drops the mapping's record and unmaps it; warns when there is no record.
void devm_iounmap(device* dev, void __iomem* addr);

// Claims and maps a memory resource: the cookie, or an error pointer
// (-EINVAL not a memory resource, -EBUSY already claimed, -ENOMEM mapping
// failed), each with a message.
void __iomem* devm_ioremap_resource(device* dev, resource* res);
// The same, with null for every failure.
void __iomem* devm_request_and_ioremap(device* dev, resource* res);

void __iomem* devm_ioport_map(device* dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(device* dev, void __iomem* addr);

// The records' release and match callbacks.
void devm_ioremap_release(device* dev, void* res);
int devm_ioremap_match(device* dev, void* res, void* match_data);
void devm_ioport_map_release(device* dev, void* res);
int devm_ioport_map_match(device* dev, void* res, void* match_data);
void pcim_iomap_release(device* gendev, void* res);

}  // namespace zelvo

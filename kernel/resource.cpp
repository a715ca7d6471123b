// The resource trees: each entry's children are sorted, disjoint ranges
// inside it.
#include <zelvo/errno.h>
#include <zelvo/ioport.h>

namespace zelvo {

resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, nullptr, nullptr, nullptr};
resource iomem_resource = {0, 0xffffffff, "PCI mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};

namespace {

// Links new_res among root's children; the conflicting child, root itself
// when new_res does not fit, or null on success.
resource* request_child(resource* root, resource* new_res) {
  if (new_res->end < new_res->start || new_res->start < root->start || new_res->end > root->end) return root;
  resource** p = &root->child;
  for (;;) {
    resource* tmp = *p;
    if (!tmp || tmp->start > new_res->end) {
      new_res->sibling = tmp;
      *p = new_res;
      new_res->parent = root;
      return nullptr;
    }
    p = &tmp->sibling;
    if (tmp->end < new_res->start) continue;
    return tmp;
  }
}

}  // namespace

int request_resource(resource* root, resource* new_res) { return request_child(root, new_res) ? -EBUSY : 0; }

int insert_resource(resource* parent, resource* new_res) {
  for (;;) {
    resource* conflict = request_child(parent, new_res);
    if (!conflict) return 0;
    if (conflict == parent) return -EBUSY;
    if (conflict->start <= new_res->start && conflict->end >= new_res->end &&
        !(conflict->start == new_res->start && conflict->end == new_res->end)) {
      parent = conflict;
      continue;
    }
    return -EBUSY;
  }
}

}  // namespace zelvo

// Arrays of address ranges: adding, merging, cutting and compacting.
#include <zelvo/printk.h>
#include <zelvo/range.h>
#include <zelvo/utility.h>

namespace zelvo {

int add_range(addr_range* range, int az, int nr_range, u64 start, u64 end) {
  if (start >= end || nr_range >= az) return nr_range;
  range[nr_range].start = start;
  range[nr_range].end = end;
  return nr_range + 1;
}

int add_range_with_merge(addr_range* range, int az, int nr_range, u64 start, u64 end) {
  if (start >= end) return nr_range;
  // Absorb every used entry that overlaps or touches the new range; each
  // absorbed entry stays behind as a hole.
  for (int i = 0; i < nr_range; i++) {
    if (!range[i].end) continue;
    u64 common_start = max(range[i].start, start);
    u64 common_end = min(range[i].end, end);
    if (common_start > common_end) continue;
    start = min(range[i].start, start);
    end = max(range[i].end, end);
    range[i].start = range[i].end = 0;
    i = -1;
  }
  return add_range(range, az, nr_range, start, end);
}

void subtract_range(addr_range* range, int az, u64 start, u64 end) {
  if (start >= end) return;
  for (int j = 0; j < az; j++) {
    if (!range[j].end) continue;
    if (start <= range[j].start && end >= range[j].end) {
      range[j].start = range[j].end = 0;
      continue;
    }
    if (start <= range[j].start && end < range[j].end && range[j].start < end) {
      range[j].start = end;
      continue;
    }
    if (start > range[j].start && end >= range[j].end && range[j].end > start) {
      range[j].end = start;
      continue;
    }
    if (start > range[j].start && end < range[j].end) {
      // The cut lies inside: keep the front, move the back to a free slot.
      int i = 0;
      while (i < az && range[i].end) i++;
      if (i < az) {
        range[i].end = range[j].end;
        range[i].start = end;
      } else {
        printk(KERN_ERR "run of slot in ranges\n");
      }
      range[j].end = start;
    }
  }
}

void sort_range(addr_range* range, int nr_range) {
  for (int i = 1; i < nr_range; i++) {
    addr_range r = range[i];
    int j = i;
    for (; j > 0 && range[j - 1].start > r.start; j--) range[j] = range[j - 1];
    range[j] = r;
  }
}

int clean_sort_range(addr_range* range, int az) {
  int k = az - 1;
  for (int i = 0; i < k; i++) {
    if (range[i].end) continue;
    for (int j = k; j > i; j--) {
      if (range[j].end) {
        k = j;
        break;
      }
    }
    if (k == i) break;
    range[i] = range[k];
    range[k].start = range[k].end = 0;
    k--;
  }
  int nr_range = 0;
  while (nr_range < az && range[nr_range].end) nr_range++;
  sort_range(range, nr_range);
  return nr_range;
}

}  // namespace zelvo

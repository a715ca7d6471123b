// The CDB rendering the trace points use. Tracing is not built into this
// kernel, so a CDB renders as nothing: callers get the position where the
// text would have started, which is where their trace buffer ends.
#include <zelvo/scsi.h>
#include <zelvo/trace_seq.h>

namespace zelvo {

const char* scsi_trace_parse_cdb(trace_seq* p, const u8*, int) { return p->buffer + p->len; }

}  // namespace zelvo

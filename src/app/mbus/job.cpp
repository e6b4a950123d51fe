/*
 * Maps a job's kind to a string literal, which the caller must not free.
 */
#include "mbus/job.hpp"

namespace tavik::mbus {

const char* mbus_job_kind_name(const MbusJob& job) {
    switch (job.kind) {
        case MbusJob::Kind::Scan: return "Scan";
        case MbusJob::Kind::ScanPrimary: return "ScanPrimary";
        case MbusJob::Kind::Command: return "Command";
        case MbusJob::Kind::SetAddress: return "SetAddress";
    }
    // Reached only if kind holds a value outside the enum.
    return "Scan";
}


}  // namespace tavik::mbus

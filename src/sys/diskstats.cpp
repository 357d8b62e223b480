/*
 * Turns the text of /proc/diskstats into one record per accepted device line. ListDiskStats takes
 * the time, reads the file and hands the text with the kernel release to ParseDiskStats. That
 * splits each line into words, asks CheckKernelRelease whether the word count suits the kernel,
 * and converts the columns through a table of field pointers. The release is fetched anew for each
 * reading, so one recorded late takes effect at the next reading.
 */
#include "sys/diskstats.h"

#include <cinttypes>
#include <utility>

#include "common/file.h"
#include "log/log.h"
#include "sys/numbers.h"
#include "sys/text.h"

namespace agent::sys {

bool KernelVersion::Compare(size_t size) const {
  // The three ranges meet without a gap: 4.17 takes 14 words, 4.18 and 5.4 take 18, 5.5 takes 20.
  // On 5.10 a line of 20 words passes, while one of 18 is logged and refused.
  const bool upTo4_17 = Major <= 3 || (Major == 4 && Minor <= 17);
  const bool from4_18To5_4 = (Major == 4 && Minor >= 18) || (Major == 5 && Minor <= 4);
  const bool from5_5 = (Major == 5 && Minor >= 5) || Major >= 6;
  if ((size == 14 && upTo4_17) || (size == 18 && from4_18To5_4) || (size == 20 && from5_5)) {
    return true;
  }
  log::ERRORF("[util][KernelVersion][Compare] compare kernel version got false, version: %" PRIu64 ".%" PRIu64
              ", size: %zu",
              Major, Minor, size);
  return false;
}

Result<KernelVersion> GeneKernelVersion(std::string_view release) {
  const size_t dot = release.find('.');
  if (dot == std::string_view::npos) {
    const std::string text(release);
    log::ERRORF("[sys][CheckKernelRelease] InValid kernel version: %s, Parse failed when split\n", text.c_str());
    return Error{"InValid kernel version: " + text};
  }
  const std::string_view major = release.substr(0, dot);
  // For "5.10.0-28-amd64" the dots are at 1 and 4, so this is substr(2, 2), "10". Without a second
  // dot the length stays huge and substr cuts it at the end of the text: "6.1" gives "1".
  const std::string_view minor = release.substr(dot + 1, release.find('.', dot + 1) - (dot + 1));
  Result<uint64_t> majorNumber = ParseUint(major);
  if (!majorNumber.ok()) {
    return Error{"parse major version: " + std::string(major) + " failed, err: " + majorNumber.error().message};
  }
  Result<uint64_t> minorNumber = ParseUint(minor);
  if (!minorNumber.ok()) {
    return Error{"parse minor version: " + std::string(minor) + " failed, err: " + minorNumber.error().message};
  }
  return KernelVersion{majorNumber.value(), minorNumber.value()};
}

bool CheckKernelRelease(std::string_view release, size_t size) {
  Result<KernelVersion> version = GeneKernelVersion(release);
  return version.ok() && version.value().Compare(size);
}

Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, std::string_view release,
                                              std::chrono::system_clock::time_point ts) {
  std::vector<DiskStats> stats;
  for (std::string_view line : Lines(text)) {
    const std::vector<std::string_view> words = Fields(line);
    // Tested before the length check, so an idle device costs no release parse and logs no
    // mismatch.
    if (words.size() >= 4 && words[3] == "0") {
      continue;
    }
    // A line of fewer than four words fits no kernel either, so the check
    // below also keeps the column reads in range.
    if (!CheckKernelRelease(release, words.size())) {
      continue;
    }
    DiskStats s;
    s.Device = std::string(words[2]);
    s.TS = ts;
    // Column 2, the device name, is text and was copied above. The pointers lead into s, so s may
    // be moved from only after the loop.
    const std::pair<size_t, uint64_t*> columns[] = {
        {0, &s.Major},
        {1, &s.Minor},
        {3, &s.ReadRequests},
        {4, &s.ReadMerged},
        {5, &s.ReadSectors},
        {6, &s.MsecRead},
        {7, &s.WriteRequests},
        {8, &s.WriteMerged},
        {9, &s.WriteSectors},
        {10, &s.MsecWrite},
        {11, &s.IosInProgress},
        {12, &s.MsecTotal},
        {13, &s.MsecWeightedTotal},
    };
    for (const auto& [column, field] : columns) {
      Result<uint64_t> value = ParseUint(words[column]);
      if (!value.ok()) {
        // One bad number also discards the devices already collected, so a caller gets a full
        // reading or an error.
        return value.error();
      }
      *field = value.value();
    }
    stats.push_back(std::move(s));
  }
  return stats;
}

Result<std::vector<DiskStats>> ListDiskStats(const HostPaths& paths, const KernelRelease& release, Clock& clock) {
  file::RereadFile diskstats(paths.Proc("diskstats"));
  return ListDiskStats(diskstats, release, clock);
}

Result<std::vector<DiskStats>> ListDiskStats(file::RereadFile& diskstats, const KernelRelease& release, Clock& clock) {
  // Taken ahead of the read, so a slow read does not push the stamp past the moment the reading
  // began.
  const auto ts = clock.Now();
  Result<std::string_view> text = diskstats.Read();
  if (!text.ok()) {
    // Looked at only when the read failed: a missing file has its own error.
    if (!file::IsExist(diskstats.Path())) {
      return Error{diskstats.Path() + " not exists"};
    }
    return text.error();
  }
  // The string returned by Get() lives until this full expression ends, which covers the whole
  // parse. The records own their device names, so none of them points into the text afterwards.
  return ParseDiskStats(text.value(), release.Get(), ts);
}

}  // namespace agent::sys

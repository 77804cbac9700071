#include "core/sys.h"

namespace corvane {

long UtcOffsetSeconds(std::time_t t) {
  std::tm local = LocalTime(t), utc = UtcTime(t);
  long days = local.tm_yday - utc.tm_yday;
  // Across a year's end the day numbers wrap: the offset is never more than a day.
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  return days * 86400L + (local.tm_hour - utc.tm_hour) * 3600L + (local.tm_min - utc.tm_min) * 60L +
         (local.tm_sec - utc.tm_sec);
}

}  // namespace corvane

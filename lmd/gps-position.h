#pragma once
// One GPS fix with the satellites seen for it, as a GPS-capable module
// driver reports it (module command 35).

#include <sys/time.h>

#include <map>
#include <string>

#include "lmd/lmd-api.h"

namespace kv {
namespace lmd {

class GPSPosition {
 public:
  typedef std::map<int, int> SatelliteMap;  // PRN to signal-to-noise ratio

  GPSPosition();

  // Stores a fix and stamps it with the uptime and the wall-clock time.
  void Set(GPSFixQualityEnum quality, const std::string& text, int value, float latitude,
           bool latitudeFlag, float longitude, bool longitudeFlag);

  // Records a satellite report. A PRN already present keeps its first SNR
  // (a failed assertion); the report still counts towards the count and
  // the lowest and highest SNR.
  void AddSatelliteInformation(int prn, int snr);
  void ResetSatelliteInformation();

  // Splits the packed ddmm.mmmm latitude (dddmm.mmmm longitude) into whole
  // degrees and minutes, with the hemisphere flag.
  void Latitude(unsigned int& degrees, float& minutes, bool& flag) const;
  void Longitude(unsigned int& degrees, float& minutes, bool& flag) const;

  // The wall-clock time of the last Set in the 24-character form of
  // asctime, without its newline; empty when never set.
  std::string TimeStamp() const;
  // Seconds since the last Set; 0 when never set.
  unsigned int Age() const;

  const SatelliteMap& Satellites() const { return satellites_; }
  GPSFixQualityEnum FixQuality() const { return fixQuality_; }
  int Reserved() const { return reserved_; }
  const std::string& FixText() const { return fixText_; }
  const struct timeval& SetTime() const { return setTime_; }
  unsigned int SetUptime() const { return setUptime_; }
  bool LatitudeFlag() const { return latitudeFlag_; }
  float RawLatitude() const { return latitude_; }
  bool LongitudeFlag() const { return longitudeFlag_; }
  float RawLongitude() const { return longitude_; }
  int ReportCount() const { return reportCount_; }
  int LowestSNR() const { return lowestSnr_; }
  int HighestSNR() const { return highestSnr_; }
  int Value() const { return value_; }

 private:
  SatelliteMap satellites_;
  GPSFixQualityEnum fixQuality_;
  int reserved_;  // carried in the position report; nothing sets it
  std::string fixText_;
  struct timeval setTime_;
  unsigned int setUptime_;  // 0: never set
  bool latitudeFlag_;
  float latitude_;
  bool longitudeFlag_;
  float longitude_;
  int reportCount_;
  int lowestSnr_;
  int highestSnr_;
  int value_;
};

}  // namespace lmd
}  // namespace kv

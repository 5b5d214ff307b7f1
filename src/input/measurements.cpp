#include "input/measurements.hpp"

#include <cmath>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "common/count_limits.hpp"
#include "common/errors.hpp"
#include "common/record_writer.hpp"
#include "input/geometric_factor.hpp"

namespace vorn {

namespace {

std::uint64_t pair_key(std::int32_t label1, std::int32_t label2) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(label1)) << 32) |
         static_cast<std::uint32_t>(label2);
}

// Electrode number of each label pair, built once per block so that a reading
// costs no pass over the electrode list; later electrodes overwrite earlier
// ones, as in find_electrode.
class ElectrodeLookup {
 public:
  explicit ElectrodeLookup(const Electrodes& electrodes) {
    map_.reserve(static_cast<std::size_t>(electrodes.num_electrodes > 0 ? electrodes.num_electrodes : 0));
    for (std::int32_t l = 0; l < electrodes.num_electrodes; ++l) {
      map_[pair_key(electrodes.elec_label[2 * static_cast<std::size_t>(l)],
                    electrodes.elec_label[2 * static_cast<std::size_t>(l) + 1])] = l + 1;
    }
  }
  // 1-based electrode number, 0 when no electrode has the pair.
  std::int32_t find(std::int32_t label1, std::int32_t label2) const {
    const auto it = map_.find(pair_key(label1, label2));
    return it == map_.end() ? 0 : it->second;
  }

 private:
  std::unordered_map<std::uint64_t, std::int32_t> map_;
};

void warn_rejected(std::int32_t number) {
  static const Layout kReject("(' ','WARNING:  Rejecting reading ',I4)");
  say(Dest::LogThenConsole, kReject, {number});
}

}  // namespace

std::uint64_t reading_array_bytes(std::int32_t num_lines, bool is_inverse) {
  const std::uint64_t n = static_cast<std::uint64_t>(num_lines > 0 ? num_lines : 0);
  // z_obs and z_calc; p_plus, p_minus, c_plus, c_minus; meas_label1 and
  // meas_label2 (four labels each); wgt_mag and wgt_phase.
  std::uint64_t per_reading = 2 * sizeof(cplx) + 4 * sizeof(std::int32_t) + 8 * sizeof(std::int32_t);
  if (is_inverse) per_reading += 2 * sizeof(double);
  return n * per_reading;
}

void allocate_readings(Readings& readings, std::int32_t count, bool is_inverse, const std::string& file_name) {
  require_memory_for(file_name, reading_array_bytes(count, is_inverse),
                     "the count line declares " + std::to_string(count) + " readings");
  readings.num_lines = count;
  readings.num_meas = count;
  const std::size_t n = static_cast<std::size_t>(count > 0 ? count : 0);
  readings.z_obs.assign(n, cplx(0.0, 0.0));
  readings.c_plus.assign(n, 0);
  readings.c_minus.assign(n, 0);
  readings.p_plus.assign(n, 0);
  readings.p_minus.assign(n, 0);
  readings.meas_label1.assign(4 * n, 0);
  readings.meas_label2.assign(4 * n, 0);
  if (is_inverse) {
    readings.wgt_mag.assign(n, 0.0);
    readings.wgt_phase.assign(n, 0.0);
  }
}

void find_electrode(const Electrodes& electrodes, std::int32_t label1, std::int32_t label2,
                    std::int32_t& electrode) {
  for (std::int32_t l = 0; l < electrodes.num_electrodes; ++l) {
    if (electrodes.elec_label[2 * static_cast<std::size_t>(l)] == label1 &&
        electrodes.elec_label[2 * static_cast<std::size_t>(l) + 1] == label2) {
      electrode = l + 1;
    }
  }
}

void read_protocol(FreeFormatReader& protocol, const Mesh& mesh, const Electrodes& electrodes,
                   const Settings& settings, Readings& readings) {
  const bool inverse = settings.is_inverse;
  const bool from_data = settings.weights_from_data();

  if (inverse && !from_data &&
      !(std::isfinite(1.0 / settings.b_wgt) && std::isfinite(1000.0 / settings.c_wgt))) {
    // One error of the two given as 0 would give every reading an infinite
    // weight and every misfit an infinite value.
    static const Layout kBadErrors(
        "(' ','FATAL: data weights from the command file need a non-zero relative error of ',"
        "'magnitudes',/,TR1,'and a non-zero absolute error of phases (both 0: weights from the ',"
        "'data file)')");
    say(Dest::ConsoleThenLog, kBadErrors);
    throw FatalStop{"FATAL error"};
  }

  const std::int32_t num_lines = readings.num_lines;
  const ElectrodeLookup lookup(electrodes);

  // Values of the line being read. They live across lines like the labels
  // stored in the free column: a read that ends early at a slash leaves them
  // as they were, and a line that fails before its number is warned with the
  // last number read before it (0 when no number was read in this block).
  std::int32_t number = 0;
  double magnitude = 0.0, phase = 0.0, magnitude_error = 0.0, phase_error = 0.0;
  double sum_log_rho = 0.0;
  std::int32_t num_positive = 0;
  std::int32_t k = 0;  // next free entry

  for (std::int32_t line = 0; line < num_lines; ++line) {
    const std::size_t col = 4 * static_cast<std::size_t>(k);
    std::int32_t* l1 = &readings.meas_label1[col];
    std::int32_t* l2 = &readings.meas_label2[col];

    ReadItem items[] = {number, l1[0], l2[0], l1[1], l2[1], l1[2], l2[2], l1[3], l2[3],
                        magnitude, phase, magnitude_error, phase_error};
    const std::size_t num_items = !inverse ? 9 : (from_data ? 13 : 11);
    try {
      protocol.read(items, num_items);
    } catch (const IoFailure& failure) {
      if (!inverse || failure.status == kEndOfFile) throw;
      warn_rejected(number);
      continue;
    }

    if (inverse) {
      if (!std::isfinite(magnitude) || !std::isfinite(phase) ||
          (from_data && (!std::isfinite(magnitude_error) || !std::isfinite(phase_error)))) {
        // A value that is not a number would pass the apparent-resistivity
        // window and poison every misfit and model update of the frame: the
        // line is as unusable as one that cannot be read.
        warn_rejected(number);
        continue;
      }
      double g, f;
      if (from_data) {
        g = (magnitude_error > settings.a_wgt ? magnitude_error : settings.a_wgt) / magnitude;
        f = std::fabs(phase_error);
      } else {
        g = settings.b_wgt;
        f = settings.c_wgt;
      }
      const double w_mag = 1.0 / g;
      const double w_phase = 1000.0 / f;
      if (!std::isfinite(w_mag) || !std::isfinite(w_phase)) {
        // A zero error would make this reading's misfit term infinite.
        warn_rejected(number);
        continue;
      }

      // Wrap the phase into (-pi/2, pi/2]; half a turn is taken by exchanging
      // the potential electrodes.
      double q = phase * 0.001;
      bool swap = false;
      if (q > 4.712388981) {
        q = q - 6.283185308;
      } else if (q < -4.712388981) {
        q = q + 6.283185308;
      } else if (q > 1.570796327) {
        q = q - 3.141592654;
        swap = true;
      } else if (q < -1.570796327) {
        q = q + 3.141592654;
        swap = true;
      }
      if (swap) {
        std::swap(l1[0], l1[1]);
        std::swap(l2[0], l2[1]);
      }
      readings.z_obs[static_cast<std::size_t>(k)] =
          cplx(magnitude * std::cos(q), magnitude * std::sin(q));
      readings.wgt_mag[static_cast<std::size_t>(k)] = w_mag;
      readings.wgt_phase[static_cast<std::size_t>(k)] = w_phase;
    }

    std::int32_t e[4];
    for (int r = 0; r < 4; ++r) e[r] = lookup.find(l1[r], l2[r]);
    int unmatched = -1;
    for (int r = 3; r >= 0; --r) {
      if (e[r] == 0) unmatched = r;
    }
    if (unmatched >= 0) {
      if (inverse) {
        warn_rejected(number);
        continue;
      }
      static const Layout kNoElectrode(
          "(' ','FATAL: reading ',I10,' names electrode labels ',I10,1X,I10,"
          "' that are not in the electrode list')");
      say(Dest::ConsoleThenLog, kNoElectrode, {number, l1[unmatched], l2[unmatched]});
      throw FatalStop{"FATAL error"};
    }
    const std::size_t ks = static_cast<std::size_t>(k);
    readings.p_plus[ks] = e[0];
    readings.p_minus[ks] = e[1];
    readings.c_plus[ks] = e[2];
    readings.c_minus[ks] = e[3];

    if (!inverse) {
      ++k;
      continue;
    }

    const double k_factor = geometric_factor(mesh, electrodes, e[0], e[1], e[2], e[3]);
    const double rho = readings.z_obs[ks].real() * k_factor;
    // A reading whose electrodes give no finite geometric factor (a potential
    // pair on one electrode, or one electrode named four times) has no
    // apparent resistivity: an infinity would pass a window without a top,
    // and a value that is not a number passes every comparison.
    if (!std::isfinite(k_factor) || !std::isfinite(rho) || rho > settings.rho_max ||
        rho < settings.rho_min) {
      static const Layout kOutOfRange(
          "(' ','WARNING:  Rejecting reading ',I4,'(number)',TR5,I4,'(P+)',I4,'(P-)',TR5,I4,"
          "'(C+)',I4,'(C-)',TR2,F12.2,'(App. Resistivity)')");
      say(Dest::Log, kOutOfRange, {number, e[0], e[1], e[2], e[3], rho});
      continue;
    }
    ++k;
    if (rho > 0.0) {
      sum_log_rho += std::log(rho);
      ++num_positive;
    }
  }

  readings.num_meas = k;
  // A negative count announces no reading: nothing was read or rejected.
  const std::int32_t rejected = (num_lines > 0 ? num_lines : 0) - k;

  static const Layout kCounts("(/,' ','Measurements read: ',I5,TR2,'Measurements rejected:',I5)");
  say(Dest::LogThenConsole, kCounts, {k, rejected});
  if (rejected > 0) {
    static const Layout kNote(
        "(' ','NOTE: readings are rejected if the measured ',"
        "'apparent resistivity falls outside the specified range')");
    say(Dest::Log, kNote);
  }
  if (sum_log_rho > 0.0) {
    static const Layout kMean("(' ','Geometric mean of apparent resistivities: ',E12.5)");
    say(Dest::LogThenConsole, kMean, {std::exp(sum_log_rho / num_positive)});
  }
}

}  // namespace vorn

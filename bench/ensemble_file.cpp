// Writes an ensemble file from single runs' files, for zvkdump's benchmark
// and its pictures: the layout of one run's file with a column per run
// (tout as in the first run; each signal's values n x K, column k the
// values of the k-th file; signals.dimensions K; trelvaneRun as in the
// first run but run, noise1StartState and noise2StartState 1 x K rows).
//
//   trelvane_ensemble_file OUT.zvk RUN1.zvk RUN2.zvk ...
//
// The runs are read with the tests' reader and the file is built with the
// tests' builder, which share no code with the program or zvkdump. Every
// run must have the first one's rows. The whole file is built in memory.
#include <cstdio>
#include <string>
#include <vector>

#include "support/zvk_builder.h"
#include "support/zvk_reader.h"

namespace {

const zvkread::Node* variable(const zvkread::File& f, const std::string& name) {
  for (const zvkread::Node& v : f.vars) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

const std::vector<double>* signalValues(const zvkread::File& f, const std::string& name) {
  const zvkread::Node* s = variable(f, name);
  const zvkread::Node* signals = s != nullptr ? s->field("signals") : nullptr;
  const zvkread::Node* values = signals != nullptr ? signals->field("values") : nullptr;
  return values != nullptr ? &values->re : nullptr;
}

bool perRun(const std::string& name) {
  return name == "run" || name == "noise1StartState" || name == "noise2StartState";
}

// The record's fields as the first run has them, the per-run ones a row of
// every run's values.
std::vector<zvkbuild::RunRecordField> recordOf(const zvkread::Node* first,
                                               const std::vector<std::vector<double>>& rows) {
  std::vector<zvkbuild::RunRecordField> record;
  for (size_t i = 0; first != nullptr && i < first->fieldNames.size(); i++) {
    const std::string& name = first->fieldNames[i];
    const zvkread::Node* field = first->field(name);
    zvkbuild::RunRecordField out;
    out.name = name;
    if (field->arrayClass == 4) {
      out.isText = true;
      out.text = field->text();
    } else if (perRun(name)) {
      out.values = rows[i];
      out.dims = {1, static_cast<uint32_t>(rows[i].size())};
    } else {
      out.dims.assign(field->dims.begin(), field->dims.end());
      out.values = field->re;
    }
    record.push_back(out);
  }
  return record;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: trelvane_ensemble_file OUT.zvk RUN.zvk...\n");
    return 2;
  }
  zvkread::File first;
  std::vector<std::vector<double>> rows;  // the per-run fields' values, field by field
  zvkbuild::ProgramFile file;
  for (int i = 2; i < argc; i++) {
    zvkread::File run = zvkread::readFile(argv[i]);
    const std::vector<double>* output = signalValues(run, "RayleighPDFOutput");
    const std::vector<double>* gain = signalValues(run, "AWGN");
    if (!run.ok || output == nullptr || gain == nullptr || (i > 2 && output->size() != file.rows)) {
      std::fprintf(stderr, "trelvane_ensemble_file: %s: not a run of the first one's rows%s%s\n",
                   argv[i], run.ok ? "" : ": ", run.ok ? "" : run.error.c_str());
      return 1;
    }
    if (i == 2) {
      file.rows = static_cast<uint32_t>(output->size());
      file.tout = variable(run, "tout")->re;
    }
    file.output.insert(file.output.end(), output->begin(), output->end());
    file.gain.insert(file.gain.end(), gain->begin(), gain->end());
    const zvkread::Node* record = variable(run, "trelvaneRun");
    if (record != nullptr) {
      rows.resize(record->fieldNames.size());
      for (size_t f = 0; f < record->fieldNames.size(); f++) {
        const zvkread::Node* field = record->field(record->fieldNames[f]);
        if (perRun(record->fieldNames[f]) && field != nullptr && !field->re.empty()) {
          rows[f].push_back(field->re[0]);
        }
      }
    }
    if (i == 2) {
      run.bytes.clear();
      first = std::move(run);
    }
  }
  file.cols = static_cast<uint32_t>(argc - 2);
  file.record = recordOf(variable(first, "trelvaneRun"), rows);
  const zvkbuild::Bytes bytes = zvkbuild::programFile(zvkbuild::Encoder{false}, file);
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "trelvane_ensemble_file: %s: cannot write\n", argv[1]);
    return 1;
  }
  return 0;
}

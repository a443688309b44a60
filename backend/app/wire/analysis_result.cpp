/*
 * Both answers come from one serializer, to_json; only the record form asked for differs.
 */
#include "app/wire/analysis_result.h"

#include "app/parser/record_json.h"

namespace zorbel {

std::string write_analysis_result(const AnalysisRecord& record) { return to_json(record, RecordForm::Wire); }

std::string write_project_analysis_result(const AnalysisRecord& record) { return to_json(record); }

}  // namespace zorbel

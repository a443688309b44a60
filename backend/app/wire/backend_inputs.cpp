/*
 * Turns request records into the inputs the backend takes. A project request becomes a ProjectFile
 * that points at the request's files, symbol table and import map; a single text fills code
 * instead.
 */
#include "app/wire/backend_inputs.h"

namespace zorbel {

AnalysisInput analysis_input(const AnalyzeRequest& request) {
  AnalysisInput input;
  // Both are needed for project analysis. With only one of them the request falls through to the
  // single text, and the other is ignored.
  if (request.files && request.target_file) {
    // The context stays optional here: without it both table pointers are null, while the files
    // are still passed.
    const ProjectContext* context = request.project_context ? &*request.project_context : nullptr;
    input.project = ProjectFile{&*request.files, context ? &context->symbol_table : nullptr,
                                context ? &context->import_map : nullptr, *request.target_file};
    input.callers = request.callers;
    return input;
  }
  input.code = request.code;
  input.file_path = request.file_id;
  input.callers = request.callers;
  return input;
}

AnalysisInput analysis_input(const HighlightRequest& request) {
  AnalysisInput input;
  input.code = request.code;
  input.callers = request.callers;
  return input;
}

AnalysisInput analysis_input(const MultiFileAnalysisRequest& request) {
  AnalysisInput input;
  input.project = project_file(request);
  input.callers = request.callers;
  return input;
}

ProjectFile project_file(const MultiFileAnalysisRequest& request) {
  return ProjectFile{&request.files, &request.project_context.symbol_table,
                     &request.project_context.import_map, request.target_file};
}

NavigationStep navigation_step(const NavigateRequest& request) {
  return NavigationStep{request.function_name, request.file_id, request.current_index, request.direction,
                        request.code};
}

}  // namespace zorbel

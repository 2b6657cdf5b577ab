// A stand-in for Windows' sc.exe: records its command line and answers as the test
// told it (fake_tool.h). A test that wants the panel to see a running service writes
// "STATE : 4  RUNNING" to sc.out; a missing service is sc.exit "1060" with Windows'
// text in sc.out; sc.2.out and the like answer the second call differently.
#include "fake_tool.h"

int wmain() {
  faketool::Tool tool(L"sc");
  tool.waitAsTold();
  ExitProcess(tool.answerAsTold());
}

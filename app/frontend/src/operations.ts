// Every native operation the page may call, with the kinds of its positional arguments, in the
// order of the native dispatch table. The bridge's call function is typed from this list.
export const operations = {
  Version: [],
  SocketPath: [],
  Status: [],
  StartRouting: [],
  StopRouting: [],
  ReportUIError: ["string"],
  SendDiagnostics: ["string"],
  TelemetryEnabled: [],
  SetTelemetry: ["boolean"],
  BeginSignIn: [],
  SignInProgress: [],
  CancelSignIn: [],
  Account: [],
  RefreshAccount: [],
  ChooseTeam: ["string"],
  SignOut: [],
  OpenWeb: ["string"],
  AddPhone: ["string", "string", "string"],
  RemovePhone: ["number"],
  Onboarding: [],
  Devices: ["string[]"],
  HelperInstall: [],
  InstallHelper: [],
  UninstallHelper: [],
  OpenHelperSettings: [],
  UpdateState: [],
  CheckForUpdates: [],
  InstallUpdate: [],
} as const;

export type OperationName = keyof typeof operations;

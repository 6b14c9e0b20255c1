// The root views of the secondary windows, one per injected window global.
export { SettingsWindow } from './settings/SettingsWindow';
export { AppDataWindow } from './appData/AppDataWindow';
export { FolderSettingsWindow } from './folder/FolderSettingsWindow';
export { BackupProgressWindow } from './progress/BackupProgressWindow';
export { SavepointWindow } from './savepoint/SavepointWindow';

export interface RegisteredProject { name: string; path: string; newly_initialized: boolean }
export interface ChangeEntry { path: string; kind: string }
export interface SavepointInfo { hash: string; message: string; timestamp: string }
export interface HistoryPosition { current: string; latest: string; at_latest: boolean }
export interface RemoteInfo { url: string; kind: 'local' | 'external'; trusted: boolean }
export interface SavepointMark { kind: 'final' | 'delivered' | 'favorite' | null; note: string }
export interface SavepointCreated { savepoint: SavepointInfo; sync_warning: string | null }
export interface DeviceIdentity { device_id: string; name: string; name_confirmed: boolean; machine_hash?: string }
export interface EditionInfo { edition: string; commit: string }
export interface TransferLimits { concurrency: number; limit_mbps: number }
export interface FileHistoryEntry extends SavepointInfo { kind: string; renamed_to: string | null; renamed_from: string | null }
export interface FileHistoryPage<E> { entries: E[]; next: string | null }
export interface DiffLine { tag: 'same' | 'add' | 'del' | 'skip'; text: string; old: number | null; new: number | null; skipped: number }
export interface VersionDiff { status: 'text' | 'identical' | 'notText' | 'tooLarge'; added: number; removed: number; lines: DiffLine[]; truncated: boolean }
export interface PluginCompareResult { description: string; image: string }
export interface SingleCopyPlan { at_latest: boolean; current: 'missing' | 'same' | 'differs' }
export interface CopyPlan { at_latest: boolean; missing: string[]; same: string[]; differs: string[] }
export interface CopyOutcome { path: string; outcome: 'unchanged' | 'replaced' | 'created' | 'alongside'; undoable: boolean }
export interface RestorePlan { at_latest: boolean; already_latest: boolean; added: string[]; modified: string[]; deleted: string[]; unsaved: ChangeEntry[] }
export interface RestoreSummary { added: number; modified: number; deleted: number }
export interface MergeRestoreResult { merged: string[]; conflicts: { path: string; saved_as: string }[] }
export interface RecentOperation { kind: 'copy' | 'restore'; created_at: number; source_hash: string; paths: string[] }
export interface EncryptedBackupReport { backup_id: string; encrypted_chunks: number; reused_chunks: number; restored_files: number }
export interface HistoryEntry {
  at_ms: number; duration_ms: number; project_path: string; project_name: string;
  kind: 'local_archive' | 'cloud' | 'local_folder'; trigger: 'manual' | 'scheduled'; ok: boolean;
  error: string | null; transferred: number; skipped: number; destination: string; notified: boolean; warning: string | null;
}
export interface PluginPermissions {
  read_fragments: boolean; cloud_storage: boolean; network: boolean; filesystem: 'none' | 'read' | 'read_write';
  crypto: boolean; oauth: boolean; allowed_hosts: string[];
}
export interface PluginSettingField {
  key: string; label_ja: string; label_en: string; description_ja: string; description_en: string;
  input_type: string; placeholder_ja: string; placeholder_en: string; required: boolean;
}
export interface PluginInfo {
  name: string; display_name: string; version: string; extension_points: string[]; permissions: PluginPermissions;
  enabled: boolean; error: string | null; settings: { fields: PluginSettingField[] };
}
export interface PluginPanel { name: string; html: string }
export interface BackupTargetStatus { authorized: boolean; configured: boolean; account_email: string | null }
export interface TreeNode {
  path: string[]; kind: 'key' | 'device' | 'project' | 'manifest'; label: string; children: string[] | null;
  size: number | null; modified_ms: number | null; meta: Record<string, string>; current_key: boolean;
  this_device: boolean; can_delete: boolean; generation: number | null;
}
export interface RawEntry { path: string[]; is_folder: boolean; size: number | null; modified_ms: number | null }
export interface Page<T> { items: T[]; next_page_token: string | null }
export interface CloudBackupSummary { transferred_files: number; skipped_files: number }
export interface CloudScheduleView { enabled: boolean; plugin_name: string; interval_minutes: number; next_backup_at: number | null }
export interface CloudBackupEntry {
  name: string; manifest_id: string; backup_id: string; modified_time?: string; generation: number | null;
  repository_id: string; copy: number; device_id: string; device_name?: string; this_device: boolean;
}
export interface DueBackupResult { project_path: string; error: string | null }
export interface CloudBackupProgress {
  plugin_name: string; service_name: string; phase: string; direction: 'upload' | 'download' | '';
  started_at_ms: number; transfer_started_at_ms: number; finished_at_ms: number; current_file: string | null;
  completed_files: number; total_files: number; uploaded_bytes: number; total_bytes: number;
  item_status: string | null; item_size: number | null; finished: boolean; error: string | null;
}
export interface CloudTransferItem { name: string; status: string; size: number | null }
export interface CloudItemsEvent { plugin_name: string; items: CloudTransferItem[] }
export interface DeleteProgress { phase: string; total: number; completed: number; failed: number; current: string | null; finished: boolean; error: string | null }
export interface BackupUsage {
  folder: string; copy: number; device_name: string; exclusive_bytes: number; shared_bytes: number;
  generations: number; history_bytes: number; missing_chunks: number; incomplete: boolean;
}
export interface CloudUsage {
  total_bytes: number; file_count: number; manifest_bytes: number; chunk_bytes: number;
  unreferenced_bytes: number | null; unreferenced_count: number; backups: BackupUsage[];
}
export interface KeyFolderMeasure { chunk_bytes: number; chunk_count: number; manifest_bytes: number; manifest_count: number }
export interface KeyMigrationStatus { total: number; covered: number; missing: string[] }
export interface OrphanSummary { count: number; bytes: number; skipped_recent: number }
export interface ManifestCheck {
  manifest_id: string; folder: string; generation: number | null; device_name: string; status: 'ok' | 'broken' | 'unverified';
  missing: number; bad_size: number; corrupt: number; unreadable: number; detail: string | null;
}
export interface VerifyReport { deep: boolean; manifests: ManifestCheck[]; chunks_checked: number }
export interface ProbeReport {
  create_ms: number; list_ms: number; list_pages: number; listed: number; delete_removes_children: boolean;
  readable_after_delete: boolean; leftover_children_deleted: number; props_124_accepted: boolean;
  props_125_rejected: boolean; notes: string[];
}
export type CloseBehavior = 'minimize' | 'exit' | null;
export type SettingsTab = 'app' | 'cloud' | 'plugins' | 'history';

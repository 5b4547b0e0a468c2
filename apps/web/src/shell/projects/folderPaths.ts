// Folder texts of the project views: the proposed project name of a folder and the folder as the rail
// shows it. The stored form of a folder is the session store's normaliseFolder.
export { normaliseFolder } from '../../sessions/dataStore';

const DRIVE_ROOT = /^[A-Za-z]:[\\/]*$/;

/** The last piece of a folder path (or of a content URI's document id), proposed as the project's name. */
export function folderBaseName(path: string): string {
  const trimmed = (path ?? '').trim();
  if (trimmed === '') return '';
  if (/^content:/i.test(trimmed)) {
    const raw = trimmed.slice(trimmed.lastIndexOf('/') + 1);
    let decoded = raw;
    try {
      decoded = decodeURIComponent(raw);
    } catch {
      decoded = raw;
    }
    const documentPath = decoded.slice(decoded.lastIndexOf(':') + 1);
    const pieces = documentPath.split(/[\\/]/);
    const last = pieces[pieces.length - 1] ?? '';
    if (last !== '') return last;
    return decoded !== '' ? decoded : trimmed;
  }
  if (DRIVE_ROOT.test(trimmed)) return trimmed;
  const stripped = trimmed.replace(/\\/g, '/').replace(/\/+$/, '');
  if (stripped === '') return trimmed;
  return stripped.slice(stripped.lastIndexOf('/') + 1);
}

/** The last path segment of a folder, else the whole path (cards and rows of the folder browser). */
export function lastSegment(path: string): string {
  return folderBaseName(path) || path;
}

/** A leading home folder becomes "~". */
export function displayFolder(path: string): string {
  const trimmed = (path ?? '').trim();
  const unix = /^\/(?:home|Users)\/[^/]+/.exec(trimmed);
  if (unix) return `~${trimmed.slice(unix[0].length)}`;
  const windows = /^[A-Za-z]:\\Users\\[^\\]+/i.exec(trimmed);
  if (windows) return `~${trimmed.slice(windows[0].length)}`;
  return trimmed;
}

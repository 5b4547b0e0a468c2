// The add-project dialog and its folder mode for a project that has no folder yet. The folder comes from
// the desktop's dialog inside the host, else from the in-page folder browser.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Button, Dialog, classNames } from '@quor/ui';
import type { TaskDomain } from '../app-state/slots';
import { isHostWebview } from '../services/bridge';
import { shellModalStack } from '../panels/overlayStacks';
import { FolderBrowser } from './FolderBrowser';
import { folderBaseName, lastSegment } from './folderPaths';
import type { DirListing } from './listDir';
import { NativeFolderPick } from './NativeFolderPick';
import { pickProjectFolder, systemPickerAvailable, type FolderPick } from './pickProjectFolder';

export const NEW_TASK_TITLE = 'Новая задача';
export const BIND_MISSING_TEXT = 'не удалось привязать папку: проект не найден';
const PLACEHOLDER_PROJECT_NAME = 'Без проекта';

export type ProjectDialogMode = { kind: 'add' } | { kind: 'folder'; workspaceId: string; name: string };

export interface ProjectDialogActions {
  createWorkspace(name: string, domain: string, path?: string | null): { id: string };
  bindWorkspaceFolder(id: string, path: string, name?: string): { id: string } | null;
  createSession(workspaceId: string, title: string): unknown;
}

export interface ProjectDialogProps {
  mode: ProjectDialogMode | null;
  onClose: () => void;
  actions: ProjectDialogActions;
  domains: readonly TaskDomain[];
  /** Called with the new project's id, so the rail can expand it. */
  onCreated?: (id: string) => void;
  /** Replaceable for tests: the system picker, its availability and the folder listing. */
  pick?: () => Promise<FolderPick>;
  systemPicker?: boolean;
  listDir?: (path?: string | null) => Promise<DirListing>;
}

/** The name a bound folder gives a project: its own, unless that is blank or the placeholder name. */
export function boundProjectName(projectName: string, folder: string): string {
  const own = projectName.trim();
  if (own !== '' && own !== PLACEHOLDER_PROJECT_NAME) return own;
  return folderBaseName(folder) || own;
}

function defaultSystemPicker(): boolean {
  return systemPickerAvailable(isHostWebview(), typeof navigator !== 'undefined' ? (navigator.userAgent ?? '') : '');
}

export function ProjectDialog({
  mode,
  onClose,
  actions,
  domains,
  onCreated,
  pick = () => pickProjectFolder(),
  systemPicker,
  listDir,
}: ProjectDialogProps) {
  const open = mode !== null;
  const [name, setName] = useState('');
  const [folder, setFolder] = useState('');
  const [domain, setDomain] = useState('code');
  const [picking, setPicking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [systemRefused, setSystemRefused] = useState(false);
  const [changing, setChanging] = useState(false);
  // The last mode stays shown while the dialog plays its exit.
  const shownMode = useRef<ProjectDialogMode>({ kind: 'add' });
  if (mode) shownMode.current = mode;
  const current = shownMode.current;
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  // Cleared as the dialog opens again, so its content stays put while the closing dialog plays its exit
  // (a browser mounted then would list folders for nobody).
  const wasOpen = useRef(open);
  useLayoutEffect(() => {
    const opening = open && !wasOpen.current;
    wasOpen.current = open;
    if (!opening) return;
    setName('');
    setFolder('');
    setDomain('code');
    setPicking(false);
    setError(null);
    setSystemRefused(false);
    setChanging(false);
  }, [open]);

  const systemMode = (systemPicker ?? defaultSystemPicker()) && !systemRefused;
  const adding = current.kind === 'add';

  const choose = (path: string) => {
    setFolder(path);
    setChanging(false);
    setError(null);
    if (adding) setName(folderBaseName(path));
  };

  const runSystemPick = async () => {
    setPicking(true);
    setError(null);
    const result = await pick();
    if (!alive.current) return;
    setPicking(false);
    if (result.kind === 'picked') {
      setFolder(result.path);
      if (adding) setName(result.name);
    } else if (result.kind === 'unsupported') {
      setSystemRefused(true);
      setError(result.message);
    } else if (result.kind === 'failed') {
      setError(result.message);
    }
  };

  const create = () => {
    const trimmed = name.trim();
    if (trimmed === '') return;
    const record = actions.createWorkspace(trimmed, domain, folder.trim() || null);
    onCreated?.(record.id);
    onClose();
  };

  const bind = () => {
    if (current.kind !== 'folder') return;
    const path = folder.trim();
    if (path === '') return;
    const record = actions.bindWorkspaceFolder(current.workspaceId, path, boundProjectName(current.name, path));
    if (!record) {
      setError(BIND_MISSING_TEXT);
      return;
    }
    onClose();
    actions.createSession(record.id, NEW_TASK_TITLE);
  };

  const chooser = systemMode ? (
    <NativeFolderPick path={folder} name={name} busy={picking} onPress={() => void runSystemPick()} />
  ) : folder && !changing ? (
    <div className="project-folder-card">
      <div className="project-folder-card__text">
        <strong>{lastSegment(folder)}</strong>
        <span className="project-folder-card__path">{folder}</span>
      </div>
      <Button size="sm" onClick={() => setChanging(true)}>
        Изменить
      </Button>
    </div>
  ) : (
    <FolderBrowser startPath={folder || null} onPick={choose} {...(listDir ? { listDir } : {})} />
  );
  const folderChoice = (
    <>
      {chooser}
      {error ? (
        <p className="project-dialog__error" role="alert">
          {error}
        </p>
      ) : null}
    </>
  );

  const nameFromFolder = folder !== '' && name.trim() !== '' && name.trim() === folderBaseName(folder);

  return (
    <Dialog
      open={open}
      onClose={onClose}
      title={adding ? 'Добавить проект' : 'Папка проекта'}
      width={560}
      className="project-dialog"
      stack={shellModalStack}
    >
      {adding ? (
        <div className="project-dialog__body">
          <p className="project-dialog__lead">Выберите папку с проектом — агент будет читать и изменять только её.</p>
          <section className="project-dialog__step">
            <h3 className="project-dialog__step-title">1. Папка проекта</h3>
            {folderChoice}
            {!systemMode && !folder ? (
              <p className="project-dialog__note">
                Папку можно выбрать позже: без привязанной папки доступен диалог с ИИ, но у агента не будет доступа к
                локальным файлам до выбора папки.
              </p>
            ) : null}
          </section>
          <section className="project-dialog__step">
            <label className="project-dialog__step-title" htmlFor="project-dialog-name">
              2. Название
            </label>
            <input
              id="project-dialog-name"
              className="project-dialog__input"
              placeholder="Например, ArcEngine"
              value={name}
              onChange={(e) => setName(e.target.value)}
            />
            {nameFromFolder ? (
              <p className="project-dialog__note">Подставлено из имени папки — можно изменить.</p>
            ) : null}
          </section>
          <section className="project-dialog__step">
            <h3 className="project-dialog__step-title" id="project-dialog-domain">
              3. Чем будете заниматься
            </h3>
            <div className="project-domains" role="radiogroup" aria-labelledby="project-dialog-domain">
              {domains.map((d) => (
                <button
                  key={d.domain}
                  type="button"
                  role="radio"
                  aria-checked={domain === d.domain}
                  className={classNames('project-domain', 'quor-motion', domain === d.domain && 'is-selected')}
                  onClick={() => setDomain(d.domain)}
                >
                  <span className="project-domain__icon" aria-hidden="true">
                    {d.icon}
                  </span>
                  <span className="project-domain__label">{d.label}</span>
                  <span className="project-domain__desc">{d.description}</span>
                </button>
              ))}
            </div>
          </section>
          <footer className="project-dialog__actions">
            <Button onClick={onClose}>Отмена</Button>
            <Button variant="primary" disabled={name.trim() === ''} onClick={create}>
              Создать
            </Button>
          </footer>
        </div>
      ) : (
        <div className="project-dialog__body">
          <p className="project-dialog__lead">
            Выберите папку этого проекта, чтобы агент видел его файлы. Задача создастся сразу после этого.
          </p>
          <section className="project-dialog__step">
            <h3 className="project-dialog__step-title">1. Папка проекта</h3>
            {folderChoice}
            <p className="project-dialog__target">Проект: {current.kind === 'folder' ? current.name : ''}</p>
            <p className="project-dialog__note">
              У проекта «{current.kind === 'folder' ? current.name : ''}» не выбрана папка — без неё агент не видит
              файлы. Выберите папку проекта, и задача создастся в нём.
            </p>
          </section>
          <footer className="project-dialog__actions">
            <Button onClick={onClose}>Отмена</Button>
            <Button
              variant="primary"
              title="Привязать папку и создать задачу"
              disabled={folder.trim() === ''}
              onClick={bind}
            >
              Привязать
            </Button>
          </footer>
        </div>
      )}
    </Dialog>
  );
}

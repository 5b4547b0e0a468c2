// The in-page folder browser over the tool service's listing: a path bar, the subfolders of the shown
// folder and "Выбрать". Only the newest listing is applied, so a slow answer cannot overwrite a later one.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Button, Icon } from '@quor/ui';
import { lastSegment } from './folderPaths';
import { ToolsUnreachableError, listDir as defaultListDir, listingErrorText, type DirListing } from './listDir';

export const UNREACHABLE_NOTE =
  'Локальный сервис QuorBench не ответил. Введите путь к папке вручную выше или создайте проект без папки — её можно выбрать позже.';
export const EMPTY_LISTING_TEXT = 'Папок нет — внутри только файлы, эту папку можно выбрать.';

export interface FolderBrowserProps {
  startPath?: string | null;
  onPick: (path: string) => void;
  listDir?: (path?: string | null) => Promise<DirListing>;
}

interface Shown {
  cwd: string;
  parent: string | null;
  dirs: string[];
}

export function FolderBrowser({ startPath, onPick, listDir = defaultListDir }: FolderBrowserProps) {
  const [shown, setShown] = useState<Shown | null>(null);
  const [field, setField] = useState('');
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<{ text: string; unreachable: boolean } | null>(null);
  const request = useRef(0);
  const loadingRef = useRef(false);
  const listRef = useRef(listDir);
  listRef.current = listDir;

  const list = useCallback((path: string | null) => {
    const n = ++request.current;
    loadingRef.current = true;
    setLoading(true);
    setError(null);
    listRef.current(path).then(
      (listing) => {
        if (n !== request.current) return;
        loadingRef.current = false;
        setLoading(false);
        setShown({ cwd: listing.cwd, parent: listing.parent, dirs: listing.dirs });
        setField(listing.cwd);
      },
      (failure: unknown) => {
        if (n !== request.current) return;
        loadingRef.current = false;
        setLoading(false);
        setError({ text: listingErrorText(failure), unreachable: failure instanceof ToolsUnreachableError });
      },
    );
  }, []);

  useEffect(() => {
    const start = typeof startPath === 'string' && startPath.trim() !== '' ? startPath.trim() : null;
    list(start);
    return () => {
      request.current += 1;
    };
    // The start folder is read once, when the browser mounts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const navigate = (path: string | null) => {
    if (loadingRef.current) return;
    list(path);
  };

  const target = field.trim();
  const canGo = !loading && target !== '' && target !== shown?.cwd;
  const go = () => {
    if (canGo) navigate(target);
  };
  const retry = () => navigate(target || shown?.cwd || '/');
  const cwd = shown?.cwd ?? '';

  return (
    <div className="project-browser">
      <div className="project-browser__bar">
        <Button
          size="sm"
          variant="ghost"
          disabled={!shown?.parent || loading}
          onClick={() => shown?.parent && navigate(shown.parent)}
        >
          На уровень выше
        </Button>
        <input
          className="project-browser__path"
          aria-label="Путь к папке"
          spellCheck={false}
          placeholder={shown ? '/home/user/projects/my-app' : 'Обзор папок…'}
          value={field}
          onChange={(e) => setField(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              go();
            }
          }}
        />
        <Button size="sm" disabled={!canGo} onClick={go}>
          Перейти
        </Button>
      </div>
      <div
        className="project-browser__list"
        role="group"
        aria-label={cwd ? `Папки в ${cwd}` : 'Папки'}
        aria-busy={loading || undefined}
      >
        {loading ? (
          [0, 1, 2, 3].map((i) => (
            <div key={i} className="project-browser__row is-placeholder">
              Загрузка…
            </div>
          ))
        ) : error ? (
          <div className="project-browser__error" role="alert">
            <p>{error.text}</p>
            {error.unreachable ? <p className="project-browser__note">{UNREACHABLE_NOTE}</p> : null}
            <Button size="sm" onClick={retry}>
              Повторить
            </Button>
          </div>
        ) : shown && shown.dirs.length === 0 ? (
          <p className="project-browser__empty">{EMPTY_LISTING_TEXT}</p>
        ) : (
          shown?.dirs.map((dir) => (
            <button key={dir} type="button" className="project-browser__row" title={dir} onClick={() => navigate(dir)}>
              <Icon name="folder" size={14} /> {lastSegment(dir)}
            </button>
          ))
        )}
      </div>
      <div className="project-browser__foot">
        <Button
          variant="primary"
          size="sm"
          title="Выбрать эту папку"
          disabled={!cwd || loading}
          onClick={() => onPick(cwd)}
        >
          Выбрать{cwd ? ` ${lastSegment(cwd)}` : ''}
        </Button>
      </div>
    </div>
  );
}

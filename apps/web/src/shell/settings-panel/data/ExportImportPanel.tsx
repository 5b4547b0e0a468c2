// Export of this device's data to one file, and its import in two steps: pick a file, then confirm.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Button } from '@quor/ui';
import { useActions } from '../../app-state/contexts';
import { Note, SettingsCard } from '../layout';
import { messageOf, usePanelDeps } from '../panelDeps';
import {
  applyArchive,
  archiveCounts,
  archiveStoreOf,
  archiveText,
  buildArchive,
  addedCountsText,
  previewArchive,
  parseArchive,
  reportText,
  storeCountsText,
  type DataArchive,
} from './archive';
import { readPickedFile, saveArchiveFile, saveMode } from './archiveFile';

export function ExportImportPanel() {
  const { store, flushPendingWrites, saveDeps } = usePanelDeps();
  const actions = useActions();
  const archiveStore = useRef(archiveStoreOf(store)).current;
  const [current, setCurrent] = useState<DataArchive | null>(null);
  const [exporting, setExporting] = useState(false);
  const [exportStatus, setExportStatus] = useState<string | null>(null);
  const [importStatus, setImportStatus] = useState<string | null>(null);
  const [importError, setImportError] = useState<string | null>(null);
  const [pending, setPending] = useState<DataArchive | null>(null);
  const picker = useRef<HTMLInputElement>(null);
  const mode = saveMode(saveDeps?.inShell, saveDeps?.userAgent);

  const recount = useCallback(() => {
    try {
      setCurrent(buildArchive(archiveStore, flushPendingWrites));
    } catch {
      setCurrent(null);
    }
  }, [archiveStore, flushPendingWrites]);
  useEffect(recount, [recount]);

  const empty = current !== null && Object.values(archiveCounts(current)).every((n) => n === 0);

  const doExport = async () => {
    setExporting(true);
    setExportStatus(null);
    try {
      let text: string;
      try {
        text = archiveText(buildArchive(archiveStore, flushPendingWrites));
      } catch (error) {
        const message = messageOf(error);
        setExportStatus(
          message ? `не удалось подготовить архив данных: ${message}` : 'не удалось подготовить архив данных',
        );
        return;
      }
      const outcome = await saveArchiveFile(text, saveDeps);
      setExportStatus(
        outcome.kind === 'saved'
          ? outcome.detail
          : outcome.kind === 'cancelled'
            ? 'Сохранение отменено.'
            : outcome.message,
      );
    } finally {
      setExporting(false);
    }
  };

  const startImport = () => {
    setImportStatus(null);
    setImportError(null);
    setPending(null);
    picker.current?.click();
  };

  const onPicked = async (input: HTMLInputElement) => {
    const file = input.files?.[0] ?? null;
    input.value = '';
    const picked = await readPickedFile(file);
    if (picked.kind === 'cancelled') {
      setImportStatus('Выбор файла отменён.');
      return;
    }
    if (picked.kind === 'failed') {
      setImportError(picked.message);
      return;
    }
    const parsed = parseArchive(picked.text);
    if (parsed.kind === 'refused') setImportError(parsed.message);
    else setPending(parsed.archive);
  };

  const confirm = () => {
    if (!pending) return;
    const report = applyArchive(pending, archiveStore, flushPendingWrites);
    setPending(null);
    setImportError(null);
    setImportStatus(reportText(report));
    recount();
    // The records went into the store behind the hub: the rail, the task tree and the model list show them now.
    actions?.refreshLists();
    void actions?.refreshProviders();
  };

  return (
    <section className="quor-settings-section" aria-label="Экспорт и импорт данных">
      <SettingsCard title="Экспорт данных">
        <p className="quor-settings-help">В архив входят: сессии, журналы, проекты, агенты, пресеты и настройки.</p>
        <Note tone="note">
          Ключи API, токены и пароли в архив не попадают. Сопряжение с телефоном и учётная запись не экспортируются.
        </Note>
        {current ? <p className="quor-settings-help">Сейчас в хранилище: {storeCountsText(current)}.</p> : null}
        {empty ? <p className="quor-settings-help">Экспортировать нечего: данных пока нет.</p> : null}
        <p className="quor-settings-help">Сохранение: {mode.reason}.</p>
        <div className="quor-provider-card__actions">
          <Button
            variant="primary"
            size="sm"
            aria-label="Экспортировать в файл"
            title="Экспортировать в файл"
            disabled={exporting}
            onClick={() => void doExport()}
          >
            Экспорт
          </Button>
        </div>
        {exportStatus ? <Note tone="status">{exportStatus}</Note> : null}
      </SettingsCard>

      <SettingsCard title="Импорт данных">
        <p className="quor-settings-help">
          Файл выбирается вручную и читается как текст: этот способ работает и в браузере, и в установленном приложении.
        </p>
        <p className="quor-settings-help">
          Импорт идёт в два шага: сначала выбор файла, затем подтверждение. Существующие записи не перезаписываются и не
          удаляются.
        </p>
        <input
          ref={picker}
          type="file"
          hidden
          aria-label="Выбрать архив данных"
          accept="application/json,.json"
          onChange={(e) => void onPicked(e.currentTarget)}
        />
        <div className="quor-provider-card__actions">
          <Button
            variant="secondary"
            size="sm"
            aria-label="Выбрать файл и импортировать"
            title="Выбрать файл и импортировать"
            onClick={startImport}
          >
            Импорт…
          </Button>
        </div>
        {importError ? <Note tone="alert">{importError}</Note> : null}
        {importStatus ? <Note tone="status">{importStatus}</Note> : null}
        {pending ? (
          <div className="quor-settings-dashed" role="group" aria-label="Подтверждение импорта">
            <p>
              Будут добавлены только отсутствующие записи: {addedCountsText(previewArchive(pending, archiveStore))}.
              Существующие записи не перезаписываются и не удаляются.
            </p>
            <p>Настройки из архива не применяются автоматически: измените их вручную.</p>
            <div className="quor-provider-card__actions">
              <Button
                variant="primary"
                size="sm"
                aria-label="Подтвердить импорт"
                title="Подтвердить импорт"
                onClick={confirm}
              >
                Импорт
              </Button>
              <Button variant="ghost" size="sm" onClick={() => setPending(null)}>
                Отмена
              </Button>
            </div>
          </div>
        ) : null}
      </SettingsCard>
    </section>
  );
}

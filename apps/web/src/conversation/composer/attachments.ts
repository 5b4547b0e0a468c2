// The rules of the file picker: at most ten attachments, no file twice, and why the picker is off.
import { MAX_ATTACHMENTS } from '../../engine/tools/attachments';

export { MAX_ATTACHMENTS };

export interface PickedFile {
  name: string;
  size: number;
}

export interface AttachPlan<F extends PickedFile> {
  accepted: F[];
  message: string | null;
}

const identityOf = (f: PickedFile) => `${f.name}:${f.size}`;

export function planAttachments<F extends PickedFile>(
  existing: readonly PickedFile[],
  picked: readonly F[],
): AttachPlan<F> {
  const room = MAX_ATTACHMENTS - existing.length;
  if (room <= 0) return { accepted: [], message: 'Можно добавить не больше 10 файлов' };
  const known = new Set(existing.map(identityOf));
  const fresh: F[] = [];
  for (const file of picked) {
    const id = identityOf(file);
    if (known.has(id)) continue;
    known.add(id);
    fresh.push(file);
  }
  if (fresh.length === 0) return { accepted: [], message: 'Эти файлы уже добавлены' };
  if (fresh.length > room)
    return { accepted: fresh.slice(0, room), message: 'Часть файлов не добавлена: максимум 10 вложений' };
  return { accepted: fresh, message: null };
}

export function attachPickerState({
  streaming,
  count,
  reading,
}: {
  streaming: boolean;
  count: number;
  reading: number;
}): { disabled: boolean; label: string } {
  const reasons: string[] = [];
  if (streaming) reasons.push('агент сейчас работает — дождитесь конца ответа');
  if (count >= MAX_ATTACHMENTS) reasons.push(`достигнут предел в ${MAX_ATTACHMENTS} файлов`);
  if (reading > 0) reasons.push(`идёт чтение ${reading} файлов`);
  if (reasons.length === 0) return { disabled: false, label: 'Добавить файлы в контекст' };
  return { disabled: true, label: `Прикрепить файлы нельзя: ${reasons.join('; ')}.` };
}

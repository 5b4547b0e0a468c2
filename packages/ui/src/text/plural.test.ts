import { describe, expect, it } from 'vitest';
import { countRu, pluralRu } from './plural';

const FILES = ['файл', 'файла', 'файлов'] as const;

describe('pluralRu', () => {
  it.each<[number, string]>([
    [0, 'файлов'],
    [1, 'файл'],
    [2, 'файла'],
    [4, 'файла'],
    [5, 'файлов'],
    [11, 'файлов'],
    [12, 'файлов'],
    [14, 'файлов'],
    [21, 'файл'],
    [22, 'файла'],
    [101, 'файл'],
    [111, 'файлов'],
    [112, 'файлов'],
    [1004, 'файла'],
    [-1, 'файл'],
    [2.7, 'файла'],
  ])('%d → %s', (n, form) => {
    expect(pluralRu(n, FILES)).toBe(form);
  });

  it('countRu puts the number first', () => {
    expect(countRu(3, FILES)).toBe('3 файла');
  });
});

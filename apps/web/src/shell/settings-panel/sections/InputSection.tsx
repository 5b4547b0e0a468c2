// The input section: accent, frame, render profile and haze, and what Enter does in the composer.
import { useState } from 'react';
import { SegmentedControl, Switch } from '@quor/ui';
import { useActions, useSettings } from '../../app-state/contexts';
import { RENDER_PROFILE_KEY, applyRenderProfile, readRenderOverride, resetRenderProfile } from '../../renderProfile';
import { removeStorage, writeStorage } from '../../services/storage';
import { PreferenceRow, SectionHeader, SettingsCard } from '../layout';

type ProfileChoice = 'auto' | 'full' | 'lite';

function documentFrame(): 'ide' | 'bento' {
  try {
    return document.documentElement.getAttribute('data-frame') === 'bento' ? 'bento' : 'ide';
  } catch {
    return 'ide';
  }
}

/** Stores or clears the override and lets the profile be decided again; storage failures are ignored. */
export function chooseRenderProfile(choice: ProfileChoice): void {
  if (choice === 'auto') {
    removeStorage(RENDER_PROFILE_KEY);
    try {
      document.documentElement.removeAttribute('data-render');
    } catch {
      /* no document */
    }
  } else {
    writeStorage(RENDER_PROFILE_KEY, choice);
  }
  resetRenderProfile();
  applyRenderProfile();
}

export function InputSection() {
  const { settings } = useSettings();
  const actions = useActions();
  const [profile, setProfile] = useState<ProfileChoice>(() => readRenderOverride() ?? 'auto');
  const frame =
    settings.frame_style === 'ide' || settings.frame_style === 'bento' ? settings.frame_style : documentFrame();

  return (
    <div className="quor-settings-section" data-section="input">
      <SectionHeader title="Ввод и внешний вид" description="Внешний вид, профиль рендера и клавиши композера." />
      <SettingsCard title="Внешний вид">
        <PreferenceRow
          label="Акцент интерфейса"
          description="Цвет выделения кнопок, ссылок и активных элементов."
          control={({ labelId }) => (
            <SegmentedControl
              aria-labelledby={labelId}
              options={[
                { value: 'teal', label: 'Бирюзовый' },
                { value: 'mono', label: 'Моно' },
              ]}
              value={settings.accent_theme === 'mono' ? 'mono' : 'teal'}
              onChange={(v) => actions.updateSettings({ accent_theme: v })}
            />
          )}
        />
        <PreferenceRow
          label="Рамка интерфейса"
          description="IDE — сплошная сетка на всё окно; Bento — плавающие панели с отступами."
          control={({ labelId }) => (
            <SegmentedControl
              aria-labelledby={labelId}
              options={[
                { value: 'ide', label: 'IDE' },
                { value: 'bento', label: 'Bento' },
              ]}
              value={frame}
              onChange={(v) => {
                actions.updateSettings({ frame_style: v });
                document.documentElement.setAttribute('data-frame', v);
              }}
            />
          )}
        />
        <PreferenceRow
          label="Профиль рендера"
          description="Авто выбирает по GPU и движку; Лёгкий отключает WebGL-дымку и анимации."
          control={({ labelId }) => (
            <SegmentedControl
              aria-labelledby={labelId}
              options={[
                { value: 'auto', label: 'Авто' },
                { value: 'full', label: 'Полный' },
                { value: 'lite', label: 'Лёгкий' },
              ]}
              value={profile}
              onChange={(v) => {
                chooseRenderProfile(v);
                setProfile(v);
              }}
            />
          )}
        />
        <PreferenceRow
          label="Атмосферная дымка"
          description="Мягкий WebGL-фон в стиле Plenara; отключается в лёгком профиле."
          control={({ labelId, descriptionId }) => (
            <Switch
              checked={settings.haze_enabled !== false}
              aria-labelledby={labelId}
              aria-describedby={descriptionId}
              onChange={(on) => actions.updateSettings({ haze_enabled: on })}
            />
          )}
        />
      </SettingsCard>
      <SettingsCard title="Клавиатура">
        <PreferenceRow
          label="Enter"
          description="Поведение клавиши Enter"
          control={({ labelId }) => (
            <SegmentedControl
              aria-labelledby={labelId}
              options={[
                { value: 'send', label: 'Отправка' },
                { value: 'newline', label: 'Новая строка' },
              ]}
              value={settings.enter_behavior === 'newline' ? 'newline' : 'send'}
              onChange={(v) => actions.updateSettings({ enter_behavior: v })}
            />
          )}
        />
      </SettingsCard>
    </div>
  );
}

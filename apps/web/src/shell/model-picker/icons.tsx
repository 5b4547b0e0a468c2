// Line icons of the task controls (16-unit grid, current colour).
export type ControlIconName =
  | 'eye'
  | 'shield'
  | 'warning'
  | 'star'
  | 'star-filled'
  | 'check'
  | 'code'
  | 'write'
  | 'search'
  | 'chart'
  | 'agent'
  | 'chevron'
  | 'refresh'
  | 'sliders';

const PATHS: Record<ControlIconName, string> = {
  eye: 'M1.5 8s2.5-4.5 6.5-4.5S14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8Z M8 10a2 2 0 1 0 0-4 2 2 0 0 0 0 4Z',
  shield: 'M8 1.5 13 3.5v4c0 3.2-2.2 5.6-5 7-2.8-1.4-5-3.8-5-7v-4L8 1.5Z',
  warning: 'M8 2 14.5 13.5h-13L8 2Z M8 6.5v3 M8 11.5v.01',
  star: 'M8 1.8l1.9 3.9 4.3.6-3.1 3 .7 4.3L8 11.6l-3.8 2 .7-4.3-3.1-3 4.3-.6L8 1.8Z',
  'star-filled': 'M8 1.8l1.9 3.9 4.3.6-3.1 3 .7 4.3L8 11.6l-3.8 2 .7-4.3-3.1-3 4.3-.6L8 1.8Z',
  check: 'M3 8.5 6.5 12 13 4.5',
  code: 'M5.5 4 1.5 8l4 4 M10.5 4l4 4-4 4',
  write: 'M10.5 2.5l3 3L6 13H3v-3l7.5-7.5Z',
  search: 'M7 12A5 5 0 1 0 7 2a5 5 0 0 0 0 10Z M10.6 10.6 14 14',
  chart: 'M2.5 13.5h11 M4.5 11V7 M8 11V3.5 M11.5 11V6',
  agent: 'M8 7.5a2.75 2.75 0 1 0 0-5.5 2.75 2.75 0 0 0 0 5.5Z M2.5 14c.6-2.8 2.8-4.5 5.5-4.5s4.9 1.7 5.5 4.5',
  chevron: 'M4 6l4 4 4-4',
  refresh: 'M13 8a5 5 0 1 1-1.5-3.6 M13 2.5v3h-3',
  sliders: 'M2.5 4.5h11 M2.5 11.5h11 M5.5 3v3 M10.5 10v3',
};

export function ControlIcon({ name, size = 16 }: { name: ControlIconName; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 16 16" aria-hidden="true" focusable="false" className="quor-ctl-icon">
      <path
        d={PATHS[name]}
        fill={name === 'star-filled' ? 'currentColor' : 'none'}
        stroke="currentColor"
        strokeWidth={1.4}
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}

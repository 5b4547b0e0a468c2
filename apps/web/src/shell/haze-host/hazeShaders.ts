// GLSL ES 1.0 sources of the haze: one full-screen quad, the haze pass and the copy of the trail to the screen.

export const QUAD_VERTEX = `attribute vec2 a_pos;
varying vec2 v_uv;
void main() {
  v_uv = a_pos * 0.5 + 0.5;
  gl_Position = vec4(a_pos, 0.0, 1.0);
}`;

const PRECISION = `#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif`;

export const COPY_FRAGMENT = `${PRECISION}
varying vec2 v_uv;
uniform sampler2D u_tex;
void main() {
  gl_FragColor = texture2D(u_tex, v_uv);
}`;

export const HAZE_FRAGMENT = `${PRECISION}
varying vec2 v_uv;
uniform vec2 u_res;
uniform float u_time;
uniform vec2 u_mouse;
uniform vec2 u_mouseVel;
uniform vec4 u_taps[4];
uniform float u_strength;
uniform float u_mono;
uniform sampler2D u_prev;
uniform float u_persist;
uniform float u_blur;

const mat2 ROT = mat2(0.8, 0.6, -0.6, 0.8);

float hash(vec2 p) {
  p = fract(p * vec2(123.34, 456.21));
  p += dot(p, p + 45.32);
  return fract(p.x * p.y);
}

float noise(vec2 p) {
  vec2 i = floor(p);
  vec2 f = fract(p);
  float a = hash(i);
  float b = hash(i + vec2(1.0, 0.0));
  float c = hash(i + vec2(0.0, 1.0));
  float d = hash(i + vec2(1.0, 1.0));
  vec2 u = f * f * (3.0 - 2.0 * f);
  return mix(mix(a, b, u.x), mix(c, d, u.x), u.y);
}

float fractal(vec2 p) {
  float sum = 0.0;
  float amp = 0.5;
  for (int i = 0; i < 3; i++) {
    sum += amp * noise(p);
    p = ROT * p * 2.02 + vec2(1.7, 9.2);
    amp *= 0.5;
  }
  return sum * 1.0714;
}

float filament(vec2 p, vec2 dir) {
  float sum = 0.0;
  float amp = 0.5;
  for (int i = 0; i < 2; i++) {
    sum += amp * noise(p);
    p = ROT * p * 2.02 + vec2(1.7, 9.2);
    amp *= 0.5;
  }
  sum += 0.5 * amp * (noise(p - dir) + noise(p + dir));
  return sum * 1.0714;
}

void main() {
  vec2 uv = v_uv;
  float aspect = u_res.x / max(u_res.y, 1.0);
  vec2 p = vec2(uv.x * aspect, uv.y);
  float tt = u_time * 0.055;
  vec2 w = p;
  vec2 flow = vec2(0.0);
  float puff = 0.0;

  for (int i = 0; i < 4; i++) {
    vec4 tap = u_taps[i];
    if (tap.w <= 0.0) continue;
    vec2 d = p - vec2(tap.x * aspect, tap.y);
    float radius = 0.07 + 0.32 * tap.z;
    float fall = exp(-0.9 * tap.z) * tap.w;
    float g = exp(-dot(d, d) / (radius * radius));
    vec2 swirl = vec2(-d.y, d.x) * 2.2 + d * 0.9;
    w += swirl * g * fall;
    flow += (-0.52 * swirl + d * (0.32 / max(radius, 0.08))) * g * fall;
    puff += g * fall;
  }

  vec2 dm = p - vec2(u_mouse.x * aspect, u_mouse.y);
  float mFall = exp(-9.0 * dot(dm, dm));
  w += vec2(-dm.y, dm.x) * 0.22 * mFall;
  flow += (vec2(u_mouseVel.x * aspect, u_mouseVel.y) * 0.42 + vec2(dm.y, -dm.x) * length(u_mouseVel) * 0.85) * mFall;

  vec2 q = vec2(fractal(1.5 * w + vec2(0.0, -2.0 * tt)), fractal(1.5 * w + vec2(5.2, 1.3 - 2.0 * tt)));
  flow += vec2(-0.014, 0.052) + 0.042 * (q - 0.5);

  vec2 s = 2.1 * w + 2.6 * q + vec2(0.5 * tt, -1.7 * tt);
  float f = fractal(s);
  vec2 stepDir = clamp(flow * 1.6, vec2(-0.18), vec2(0.18));
  float ridge = clamp(1.0 - abs(2.0 * filament(1.8 * s + vec2(3.1, 7.4), stepDir) - 1.0), 0.0, 1.0);
  float detail = noise(5.4 * s + 3.6 * q);

  float body = smoothstep(0.30, 0.74, f);
  float wisp = ridge * ridge;
  float density = body * (0.30 + 1.15 * wisp) * (0.72 + 0.56 * detail);
  float by1 = (uv.y - 0.82) * 2.6;
  float by2 = (uv.y - 0.15) * 2.5;
  float band = exp(-by1 * by1) + 0.85 * exp(-by2 * by2) + 0.40;
  density = density * band + 1.05 * puff * smoothstep(0.2, 0.7, f) * (0.6 + 0.8 * wisp);

  float cy = (uv.y - 0.52) / 0.25;
  float cx = (uv.x - 0.48) / 0.44;
  float calm = 1.0 - 0.55 * exp(-cy * cy) * exp(-cx * cx);

  vec3 colA = mix(vec3(0.16, 0.80, 0.72), vec3(0.58, 0.62, 0.68), u_mono);
  vec3 colB = mix(vec3(0.20, 0.45, 0.92), vec3(0.38, 0.42, 0.50), u_mono);
  vec3 color = mix(colA, colB, smoothstep(0.05, 0.95, uv.x + 0.35 * (q.x - 0.5)));
  color = mix(0.55 * color, color, smoothstep(0.15, 0.9, density));
  vec3 highlight = mix(vec3(0.60, 0.85, 0.90), vec3(0.78, 0.80, 0.85), u_mono);
  color += highlight * pow(max(ridge, 0.0001), 5.6) * body * 0.50;

  float alpha = clamp(0.95 * density, 0.0, 0.86) * u_strength * calm;
  vec4 outColor = vec4(color * alpha, alpha);

  if (u_persist > 0.001) {
    vec2 offset = vec2(flow.x / aspect, flow.y) * u_blur;
    float len = length(offset);
    if (len > 0.028) offset *= 0.028 / len;
    vec4 prev = 0.62 * texture2D(u_prev, clamp(uv - 0.65 * offset, 0.001, 0.999))
              + 0.38 * texture2D(u_prev, clamp(uv - 1.35 * offset, 0.001, 0.999));
    outColor = mix(outColor, prev, u_persist);
    float dither = (fract(52.9829189 * fract(dot(gl_FragCoord.xy + 17.3 * fract(u_time), vec2(0.06711056, 0.00583715)))) - 0.5) / 255.0;
    if (outColor.a >= 0.002) outColor = max(outColor + vec4(dither), vec4(0.0));
  }
  gl_FragColor = outColor;
}`;

import { useEffect, useRef, useState, type PointerEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Icon } from '../../foundation/Icon';
import { splitPath } from '../../foundation/paths';
import { nextCompareLayout, STORAGE_KEYS, writeStored, type CompareLayout } from '../../foundation/storage';
import { describeError, failureText } from '../../notices/describeError';
import { useDrawn, type Drawn } from './useDrawn';
import { usePreview } from './usePreview';

export const ZOOM = 2.6;
export const SLIDER_STEP = 5;

/** Stepping through images wraps around; from outside the list it starts at its first place. */
export function stepImage(list: readonly string[], current: string, delta: 1 | -1): string | null {
  if (list.length < 2) return null;
  const at = list.indexOf(current);
  if (at < 0) return list[0];
  return list[(at + delta + list.length) % list.length];
}

export interface CompareStageProps {
  projectPath: string;
  hash: string;
  previousHash: string | null;
  path: string;
  addedHere: boolean;
  compare: boolean;
  setCompare: (on: boolean) => void;
  layout: CompareLayout;
  setLayout: (layout: CompareLayout) => void;
  slider: number;
  setSlider: (v: number) => void;
  zoom: boolean;
  setZoom: (on: boolean) => void;
  stepping: string[];
  setPreviewPath: (path: string | null) => void;
  exporting: boolean;
  onExport: () => void;
}

type PreviewState = ReturnType<typeof usePreview>;

function StagePlaceholder() {
  const { t } = useTranslation();
  return (
    <div className="stage-placeholder" role="status" aria-label={t('viewer.loading')}>
      <span className="spinner" aria-hidden="true" /> {t('viewer.loading')}
    </div>
  );
}

/**
 * Why a side shows no picture, in words; null while it loads or shows one.
 * `earlier`: a version the previous save point does not have is no failure.
 */
function sideProblem(state: PreviewState, drawn: Drawn, earlier: boolean, t: (key: string) => string): string | null {
  if (state.error) {
    const text = failureText(state.error);
    if (earlier && !text.startsWith('previewTooLarge::')) return t('inspector.compareMissing');
    return describeError(text);
  }
  return drawn === 'broken' ? t('inspector.previewUndrawable') : null;
}

function StageImage({ state, drawn, problem, alt, onClick }: {
  state: PreviewState;
  drawn: Drawn;
  problem: string | null;
  alt: string;
  onClick?: () => void;
}) {
  if (problem) return <p className="stage-error">{problem}</p>;
  if (state.loading || (state.url && drawn === 'decoding')) return <StagePlaceholder />;
  if (!state.url) return null;
  return <img src={state.url} alt={alt} draggable={false} onClick={onClick} />;
}

/** The earlier version over the left of the divider; never the newer one in its place. */
function SliderOverlay({ state, drawn, failed, slider }: { state: PreviewState; drawn: Drawn; failed: boolean; slider: number }) {
  let content;
  if (failed) content = <div className="stage-missing" />;
  else if (state.url && drawn === 'ready') content = <img src={state.url} alt="" draggable={false} />;
  else content = <StagePlaceholder />;
  return (
    <div className="stage-overlay" style={{ clipPath: `inset(0 ${100 - slider}% 0 0)` }}>
      {content}
    </div>
  );
}

export function CompareStage(p: CompareStageProps) {
  const { t } = useTranslation();
  const pair = p.compare && p.previousHash !== null && !p.addedHere;
  const sliderMode = pair && p.layout === 'slider';
  const shown = usePreview(p.projectPath, p.hash, p.path);
  const earlier = usePreview(p.projectPath, pair ? p.previousHash : null, pair ? p.path : null);
  const shownDrawn = useDrawn(shown.url);
  const earlierDrawn = useDrawn(earlier.url);
  const shownProblem = sideProblem(shown, shownDrawn, false, t);
  const earlierProblem = sideProblem(earlier, earlierDrawn, true, t);
  const [origin, setOrigin] = useState({ x: 50, y: 50 });
  const stageRef = useRef<HTMLDivElement>(null);
  const { name } = splitPath(p.path);

  useEffect(() => setOrigin({ x: 50, y: 50 }), [p.path]);

  const percentAt = (e: PointerEvent) => {
    const rect = stageRef.current?.getBoundingClientRect();
    if (!rect || rect.width === 0) return null;
    return {
      x: Math.min(100, Math.max(0, ((e.clientX - rect.left) / rect.width) * 100)),
      y: Math.min(100, Math.max(0, ((e.clientY - rect.top) / rect.height) * 100)),
    };
  };

  const place = p.stepping.indexOf(p.path);
  const compareTitle = p.addedHere ? t('inspector.compareAdded') : p.previousHash === null ? t('inspector.compareNone') : t('inspector.compare');
  const layoutTitle = t(`inspector.layout.${p.layout}`);

  let body;
  if (!pair) {
    body = (
      <div
        className={p.zoom ? 'stage-single zoomed' : 'stage-single'}
        style={p.zoom ? { transform: `scale(${ZOOM})`, transformOrigin: `${origin.x}% ${origin.y}%` } : undefined}
      >
        <StageImage state={shown} drawn={shownDrawn} problem={shownProblem} alt={name} onClick={() => p.setZoom(!p.zoom)} />
      </div>
    );
  } else if (!sliderMode) {
    body = (
      <div className={`stage-pair layout-${p.layout}`}>
        <figure>
          <figcaption className="stage-tag">{t('inspector.before')}</figcaption>
          <StageImage state={earlier} drawn={earlierDrawn} problem={earlierProblem} alt={name} />
        </figure>
        <figure>
          <figcaption className="stage-tag">{t('inspector.after')}</figcaption>
          <StageImage state={shown} drawn={shownDrawn} problem={shownProblem} alt={name} />
        </figure>
      </div>
    );
  } else {
    body = (
      <div className="stage-slider">
        {/* Under the overlay a side's words would be cut: each problem goes below the stage, named. */}
        {shownProblem ? <div className="stage-missing" /> : <StageImage state={shown} drawn={shownDrawn} problem={null} alt={name} />}
        <SliderOverlay state={earlier} drawn={earlierDrawn} failed={earlierProblem !== null} slider={p.slider} />
        <span className="stage-tag left">{t('inspector.before')}</span>
        <span className="stage-tag right">{t('inspector.after')}</span>
        <div
          className="stage-divider"
          role="slider"
          tabIndex={0}
          aria-label={t('inspector.compareHandle')}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(p.slider)}
          style={{ left: `${p.slider}%` }}
          onKeyDown={(e) => {
            if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
              e.preventDefault();
              const delta = e.key === 'ArrowLeft' ? -SLIDER_STEP : SLIDER_STEP;
              p.setSlider(Math.min(100, Math.max(0, p.slider + delta)));
            }
          }}
        />
      </div>
    );
  }

  return (
    <div className="compare-stage">
      <div
        ref={stageRef}
        className={`stage layout-${pair ? p.layout : 'single'}`}
        role="region"
        aria-label={t('inspector.previewLabel')}
        onPointerDown={(e) => {
          if (!sliderMode) return;
          e.currentTarget.setPointerCapture?.(e.pointerId);
          const at = percentAt(e);
          if (at) p.setSlider(at.x);
        }}
        onPointerMove={(e) => {
          const at = percentAt(e);
          if (!at) return;
          if (sliderMode && (e.buttons & 1) === 1) p.setSlider(at.x);
          else if (p.zoom && !pair) setOrigin(at);
        }}
      >
        {body}
      </div>
      {sliderMode &&
        ([[t('inspector.before'), earlierProblem], [t('inspector.after'), shownProblem]] as const).map(
          ([side, problem]) =>
            problem && (
              <p key={side} className="stage-note" data-side={side}>
                <b>{side}</b> {problem}
              </p>
            ),
        )}
      <div className="stage-bar">
        <button
          type="button"
          className="icon-btn"
          aria-label={t('inspector.prevImage')}
          title={t('inspector.prevImage')}
          disabled={p.stepping.length < 2}
          onClick={() => {
            const next = stepImage(p.stepping, p.path, -1);
            if (next) p.setPreviewPath(next);
          }}
        >
          <Icon name="chevron-left" />
        </button>
        <button
          type="button"
          className="icon-btn"
          aria-label={t('inspector.nextImage')}
          title={t('inspector.nextImage')}
          disabled={p.stepping.length < 2}
          onClick={() => {
            const next = stepImage(p.stepping, p.path, 1);
            if (next) p.setPreviewPath(next);
          }}
        >
          <Icon name="chevron-right" />
        </button>
        {p.stepping.length > 1 && place >= 0 && (
          <span className="stage-place">
            {place + 1}/{p.stepping.length}
          </span>
        )}
        <span className="stage-name" title={p.path}>
          {name}
        </span>
        <button
          type="button"
          className="icon-btn"
          aria-label={t('inspector.compare')}
          title={compareTitle}
          aria-pressed={p.compare}
          disabled={p.previousHash === null || p.addedHere}
          onClick={() => p.setCompare(!p.compare)}
        >
          <Icon name="compare" />
        </button>
        {pair && (
          <button
            type="button"
            className="icon-btn"
            aria-label={t('inspector.layout.change')}
            title={layoutTitle}
            data-layout={p.layout}
            onClick={() => {
              const next = nextCompareLayout(p.layout);
              writeStored(STORAGE_KEYS.compareLayout, next);
              p.setLayout(next);
            }}
          >
            <Icon name={p.layout === 'stack' ? 'layout-rows' : 'layout-columns'} />
          </button>
        )}
        <button
          type="button"
          className="icon-btn"
          aria-label={t('inspector.zoom')}
          title={t('inspector.zoom')}
          aria-pressed={p.zoom}
          disabled={pair}
          onClick={() => p.setZoom(!p.zoom)}
        >
          <Icon name="zoom-in" />
        </button>
        <button type="button" className="btn small" disabled={p.exporting} onClick={p.onExport}>
          <Icon name="download" /> {t('viewer.export')}
        </button>
        <button type="button" className="icon-btn" aria-label={t('inspector.closePreview')} title={t('inspector.closePreview')} onClick={() => p.setPreviewPath(null)}>
          <Icon name="x" />
        </button>
      </div>
    </div>
  );
}

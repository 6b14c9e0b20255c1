import { useTranslation } from 'react-i18next';

export const ACTIVITY_DAYS = 14;

export function barHeight(count: number, max: number): number {
  return count === 0 ? 3 : 6 + (count / Math.max(1, max)) * 22;
}

export function ActivityBars({ counts }: { counts: number[] }) {
  const { t } = useTranslation();
  const max = Math.max(1, ...counts);
  const total = counts.reduce((a, b) => a + b, 0);
  const days = counts.length;
  return (
    <figure className="activity" aria-label={t('hero.activityLabel', { count: total, days })}>
      <div className="activity-bars">
        {counts.map((count, i) => {
          const daysAgo = days - 1 - i;
          return (
            <span
              key={i}
              className={daysAgo === 0 ? 'activity-bar today' : 'activity-bar'}
              style={{ height: `${barHeight(count, max)}px` }}
              title={daysAgo === 0 ? t('hero.activityToday', { count }) : t('hero.activityDay', { count, daysAgo })}
            />
          );
        })}
      </div>
      <figcaption>{t('hero.activityCaption', { days })}</figcaption>
    </figure>
  );
}

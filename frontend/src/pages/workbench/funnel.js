// The candidate funnel as horizontal bars in the stages' own order (the order
// the work queue route gives them), each bar as long as its count: a stage
// with few candidates never draws wider than one with many.
export function funnelOption(funnel) {
  const rows = (funnel || []).filter((f) => f && f.count > 0)
  if (!rows.length) return null
  return {
    tooltip: { trigger: 'item', formatter: '{b}：{c} 人' },
    grid: { left: 8, right: 48, top: 8, bottom: 8, containLabel: true },
    xAxis: { type: 'value', minInterval: 1, show: false },
    yAxis: { type: 'category', inverse: true, data: rows.map((f) => f.label), axisTick: { show: false } },
    series: [
      {
        type: 'bar',
        barMaxWidth: 28,
        label: { show: true, position: 'right', formatter: '{c} 人' },
        data: rows.map((f) => ({ value: f.count, stage: f.stage })),
      },
    ],
  }
}

// ECharts with only the chart types this application draws. Import it lazily
// from the page that draws (`const echarts = await loadCharts()`), so its
// code loads with that page and not with the sign-in page.
import * as echarts from 'echarts/core'
import { FunnelChart, BarChart, LineChart, RadarChart, PieChart } from 'echarts/charts'
import { TooltipComponent, GridComponent, LegendComponent, TitleComponent } from 'echarts/components'
import { CanvasRenderer } from 'echarts/renderers'

echarts.use([FunnelChart, BarChart, LineChart, RadarChart, PieChart, TooltipComponent, GridComponent, LegendComponent, TitleComponent, CanvasRenderer])

export default echarts
